#include "platform/records/alarm_event_records.h"

#include <algorithm>

namespace zorvik {
namespace {

// The first `limit` characters of text into a fixed field, terminated and zero-filled.
template <std::size_t N>
void StoreFixed(char16_t (&field)[N], std::size_t limit, std::u16string_view text) {
  const std::size_t count = std::min({text.size(), limit, N - 1});
  std::fill(std::copy_n(text.data(), count, field), field + N, u'\0');
}

// The field up to its first 0, never past its end.
template <std::size_t N>
std::u16string_view FixedText(const char16_t (&field)[N]) {
  return {field, static_cast<std::size_t>(std::find(field, field + N, u'\0') - field)};
}

}  // namespace

void CAlarmRecord::Clear() {
  // Every holder owns its buffer here, so emptying one gives its buffer back.
  for (auto* holder : {&Message, &User, &Comment, &UserText, &KeyText, &Text6, &CustomFields}) holder->FreeBuffer();
  Key = TagAddressKey{};
  Flags = CAlarmFlags{};
  Group = 0;
  Value = 0;
  ActivationTime = AckTime = NormTime = FileTime{};
  Selection[0] = u'\0';
  Station[0] = u'\0';
  PreviousValue = 0;
  Bias = 0;
  SourceDefinition = 0;
  SourceKind = kAlarmSourceTag;
}

void CAlarmRecord::FreeStrings() {
  for (auto* holder : {&Message, &User, &Comment, &UserText, &CustomFields}) holder->FreeBuffer();
}

void CAlarmRecord::SetSelection(std::u16string_view text) { StoreFixed(Selection, kSelectionSize - 1, text); }

void CAlarmRecord::SetStation(std::u16string_view text) { StoreFixed(Station, kStationMaxLength, text); }

std::u16string_view CAlarmRecord::GetSelection() const { return FixedText(Selection); }

std::u16string_view CAlarmRecord::GetStation() const { return FixedText(Station); }

void CEventRecord::Clear() {
  EventType = 0;
  SecondWord = 0;
  EventTime = FileTime{};
  HeaderWord = kClearedWord;
  for (auto text : kEventRecordTexts) (this->*text).FreeBuffer();
}

}  // namespace zorvik
