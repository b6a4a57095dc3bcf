// The OPC UA client task's view of its groups: the fields of a ".ua" worksheet or of a group
// made from communication URLs through one set of accessors, the group settings with their
// fallbacks, and the scaling of item values by Div and Add.
#include <array>
#include <vector>

#include "core/resource_strings.h"
#include "opc/ua/ua_client_task.h"
#include "platform/corelib/corelib.h"
#include "platform/expr/expression_engine.h"
#include "util/wide_text.h"

namespace zorvik::opcua {
namespace {

constexpr std::uint32_t kInvalidMaxReadText = 687;
constexpr std::uint32_t kInvalidMaxWriteText = 688;
constexpr std::uint32_t kInvalidReadMaxAgeText = 689;
constexpr std::uint32_t kScalingFailedText = 690;
constexpr std::uint32_t kInvalidPublishRateText = 700;

constexpr int kExpressionBufferBytes = 8192;
constexpr int kGroupTextChars = 2048;

constexpr std::int32_t kFallbackPublishRate = 1000;
constexpr std::int32_t kFallbackSamplingRate = 500;
constexpr std::int32_t kFallbackMaxGroup = 64;
constexpr std::int32_t kFallbackReadMaxAge = 500;

// A negative row selects the header letters. A field out of range gives the null character, which
// matches no cell type, so callers need no range check of their own.
char16_t UaCellLetter(int field, int row) {
  const std::u16string_view letters = row < 0 ? kUaHeaderLetters : kUaBodyLetters;
  return field >= 0 && static_cast<std::size_t>(field) < letters.size() ? letters[static_cast<std::size_t>(field)]
                                                                        : u'\0';
}

VARTYPE VariantTypeOfTag(const TagAddressKey* tag) {
  // A missing tag counts as type -1 and, like types other than 0, 1 and 2, falls to text.
  switch (tag != nullptr ? CVTypeVar(*tag) : -1) {
    case 0:
      return VT_BOOL;
    case 1:
      return VT_I4;
    case 2:
      return VT_R8;
    default:
      return VT_BSTR;
  }
}

}  // namespace

std::u16string COpcUaClientTask::GetGroupText(int g, int field, int row) const {
  if (IsWorksheetGroup(g)) {
    const char16_t letter = UaCellLetter(field, row);
    // The cell arrives as an untyped pointer, and the letter is what makes the cast below valid:
    // only S and E cells are read as strings here.
    if (letter != u'S' && letter != u'E') return {};
    const void* cell = row < 0 ? GetHeaderCell(g, field) : GetBodyCell(g, row, field);
    return cell != nullptr ? *static_cast<const std::u16string*>(cell) : std::u16string();
  }
  const UaVirtualGroup* group = CommUrlGroup(g);
  if (group == nullptr) return {};
  if (row >= 0) {
    // Items of a URL group have a single address, which answers for the name column or the node
    // column but not both; the other one reads as empty.
    const int addressColumn = group->m_bAddressIsName != 0 ? kUaNameColumn : kUaNodeColumn;
    if (field != addressColumn || static_cast<std::size_t>(row) >= group->m_itemAddresses.size()) return {};
    return group->m_itemAddresses[static_cast<std::size_t>(row)];
  }
  // A URL group has no header cells, so the header texts are made up here. The publish rate goes
  // out as text, for example 1000 as "1000", so that EvaluateGroupInteger can compile it like a
  // worksheet expression. Subscribing and writing are on for these groups.
  switch (field) {
    case kUaConnectionField:
      return group->m_strConnection;
    case kUaPublishRateField:
      return FormatWide(u"%d", group->m_nPublishRate);
    case kUaSubscribeField:
    case kUaWriteEnableField:
      return u"1";
    default:
      return {};
  }
}

// Finds the tag in a T cell, or in a V cell whose kind says it holds a tag rather than a number.
// The pointer leads into the sheet's or group's own storage, so callers must not keep it past that
// storage's life.
const TagAddressKey* COpcUaClientTask::GetGroupTagRef(int g, int field, int row) const {
  const TagAddressKey* tag = nullptr;
  if (IsWorksheetGroup(g)) {
    const char16_t letter = UaCellLetter(field, row);
    const void* cell = row < 0 ? GetHeaderCell(g, field) : GetBodyCell(g, row, field);
    if (cell != nullptr && letter == u'T') tag = static_cast<const TagAddressKey*>(cell);
    if (cell != nullptr && letter == u'V') {
      const auto* value = static_cast<const CSheetCellValue*>(cell);
      if (value->kind == kCellKindTag) tag = &value->tag;
    }
  } else if (const UaVirtualGroup* group = CommUrlGroup(g);
             group != nullptr && field == kUaTagColumn && row >= 0 &&
             static_cast<std::size_t>(row) < group->m_itemTags.size()) {
    tag = &group->m_itemTags[static_cast<std::size_t>(row)];
  }
  // A key whose tag is 0 counts as no tag, so callers need to test only for null.
  return tag != nullptr && tag->tag != 0 ? tag : nullptr;
}

const CSheetCellValue* COpcUaClientTask::GetGroupValueCell(int g, int field) const {
  // Checked for URL groups as well, so fields that are not value cells never reach the default
  // case below.
  if (UaCellLetter(field, -1) != u'V') return nullptr;
  if (IsWorksheetGroup(g)) return static_cast<const CSheetCellValue*>(GetHeaderCell(g, field));
  const UaVirtualGroup* group = CommUrlGroup(g);
  if (group == nullptr) return nullptr;
  switch (field) {
    case kUaMaxReadGroupField:
      return &group->m_maxReadGroup;
    case kUaReadMaxAgeField:
      return &group->m_readMaxAge;
    default:
      return &group->m_maxWriteGroup;
  }
}

std::int32_t COpcUaClientTask::GetGroupValue(int g, int field) const {
  const CSheetCellValue* cell = GetGroupValueCell(g, field);
  if (cell == nullptr) return 0;
  // The tag is read at the time of the call, so a later call can give another number; the max read
  // and write fields post a message when their tag changes.
  if (cell->IsTag()) return CVReadInt(cell->tag);
  return static_cast<std::int32_t>(cell->number);
}

double COpcUaClientTask::GetItemScale(int g, int column, int row) const {
  // 0 is the answer for a wrong column, a missing cell and a row out of range alike.
  // ApplyItemScaling takes 0 as "leave out this step" for Div and Add both.
  if (column != kUaDivColumn && column != kUaAddColumn) return 0;
  if (IsWorksheetGroup(g)) {
    const auto* cell = static_cast<const double*>(GetBodyCell(g, row, column));
    return cell != nullptr ? *cell : 0;
  }
  const UaVirtualGroup* group = CommUrlGroup(g);
  if (group == nullptr || row < 0 || static_cast<std::size_t>(row) >= group->m_itemScales.size()) return 0;
  const auto& [div, add] = group->m_itemScales[static_cast<std::size_t>(row)];
  return column == kUaDivColumn ? div : add;
}

int COpcUaClientTask::GetItemCount(int g) const {
  if (IsWorksheetGroup(g)) return GetSheetRowCount(g);
  const UaVirtualGroup* group = CommUrlGroup(g);
  return group != nullptr ? static_cast<int>(group->m_itemTags.size()) : 0;
}

// Compiles the text afresh at each call, so nothing has to be refreshed when a tag in it changes.
// The group and row are handed to the execution along with the code.
std::int32_t COpcUaClientTask::EvaluateGroupInteger(int g, int field, int row) {
  const std::u16string text = GetGroupText(g, field, row);
  std::vector<std::uint8_t> code(kExpressionBufferBytes);
  std::u16string why;
  // Said once by ReportExpressionMistakes.
  if (MTCompileUnlogged(text.c_str(), code.data(), kExpressionBufferBytes, why) != 0) return 0;
  MathValue result;
  MTExecute(code.data(), result, g, row, GetTaskId());
  return MTGetInteger(result);
}

// InitSheet calls this first, before the record is made. Later evaluation and arming compile the
// same texts without logging, so a mistake is told once at start and not at each evaluation. URL
// groups are skipped.
void COpcUaClientTask::ReportExpressionMistakes(int g) const {
  if (!IsWorksheetGroup(g)) return;
  std::vector<std::uint8_t> code(kExpressionBufferBytes);
  std::u16string why;
  for (const int field : {kUaPublishRateField, kUaDisableField, kUaSubscribeField, kUaWriteEnableField}) {
    const std::u16string text = GetGroupText(g, field);
    // The two checks report the other way round: a compile fails with a nonzero result, while the
    // text check below fails with 0.
    if (MTCompileUnlogged(text.c_str(), code.data(), kExpressionBufferBytes, why) != 0)
      LogHeaderMistake(LogLevel::Error, g, field, SheetExpressionMistake(text, why, u"0 is used"));
  }
  // The texts with "{expression}" fields.
  const std::u16string notifier = GetGroupText(g, kUaNotifierField);
  // Null pointers and a size of 0 ask for the check alone; no tags are collected.
  if (CVGetVarsInStringUnlogged(notifier.c_str(), nullptr, 0, nullptr, why) == 0)
    LogHeaderMistake(LogLevel::Error, g, kUaNotifierField, SheetTextMistake(notifier, why, u"it is the empty text"));
  for (int row = 0; row < GetSheetRowCount(g); ++row) {
    for (const int column : {kUaNodeColumn, kUaNameColumn}) {
      const std::u16string text = GetGroupText(g, column, row);
      if (CVGetVarsInStringUnlogged(text.c_str(), nullptr, 0, nullptr, why) == 0)
        LogRowMistake(LogLevel::Error, g, row, SheetTextMistake(text, why, u"it is the empty text"));
    }
  }
}

const char16_t* COpcUaClientTask::EvaluateGroupText(int g, int field, int row) const {
  // One buffer shared by all calls and all tasks: the returned text lasts until the next call, so
  // copy it before evaluating another field. The extra element leaves room for the terminator
  // beyond the character limit.
  static std::array<char16_t, kGroupTextChars + 1> buffer;
  ExpandSheetText(GetGroupText(g, field, row).c_str(), buffer.data(), kGroupTextChars);
  return buffer.data();
}

// Reads the fields into the group record and then replaces unusable numbers. InitSheet must have
// made the record first, and reads the results for SetSubscription and EnableGroup.
void COpcUaClientTask::LoadGroupSettings(int g) {
  UaGroup* group = Group(g);
  if (group == nullptr) return;
  group->m_bSubscribe = EvaluateGroupInteger(g, kUaSubscribeField) != 0 ? 1 : 0;
  group->m_nPublishRate = EvaluateGroupInteger(g, kUaPublishRateField);
  group->m_nMaxReadGroup = GetGroupValue(g, kUaMaxReadGroupField);
  group->m_nMaxWriteGroup = GetGroupValue(g, kUaMaxWriteGroupField);
  group->m_bWriteEnabled = EvaluateGroupInteger(g, kUaWriteEnableField) != 0 ? 1 : 0;
  group->m_nReadMaxAge = GetGroupValue(g, kUaReadMaxAgeField);
  // Evaluated before the lock is taken, so the expression does not run while m_lock is held.
  const std::int32_t disabled = EvaluateGroupInteger(g, kUaDisableField);
  {
    const std::lock_guard lock(m_lock);
    group->m_nDisabled = disabled;
  }
  // Corrects one setting in place when the caller's test holds. A text id of 0 makes the
  // correction without a trace message.
  const auto fallBack = [this](std::int32_t& value, bool below, std::int32_t fallback, std::uint32_t text) {
    if (!below) return;
    value = fallback;
    if (text != 0) Trace(1, 1, FormatWide(LoadResourceString(text), fallback));
  };
  // An expression that failed to compile arrives here as 0 and so becomes 1000.
  fallBack(group->m_nPublishRate, group->m_nPublishRate <= 0, kFallbackPublishRate, kInvalidPublishRateText);
  // The sampling rate is not read from a field here, only corrected. Unlike the others it may be
  // 0; only a negative value is replaced.
  fallBack(group->m_nSamplingRate, group->m_nSamplingRate < 0, kFallbackSamplingRate, 0);
  fallBack(group->m_nMaxReadGroup, group->m_nMaxReadGroup <= 0, kFallbackMaxGroup, kInvalidMaxReadText);
  fallBack(group->m_nMaxWriteGroup, group->m_nMaxWriteGroup <= 0, kFallbackMaxGroup, kInvalidMaxWriteText);
  fallBack(group->m_nReadMaxAge, group->m_nReadMaxAge <= 0, kFallbackReadMaxAge, kInvalidReadMaxAgeText);
}

void COpcUaClientTask::SetGroupItemsQuality(int g, std::uint16_t quality) {
  const int count = GetItemCount(g);
  for (int row = 0; row < count; ++row) {
    // Rows without a tag are passed over.
    if (const TagAddressKey* tag = GetGroupTagRef(g, kUaTagColumn, row)) CVSetQuality(*tag, quality, GetTaskId());
  }
}

// The two directions undo each other. With Div 10 and Add 5, a server value of 200 becomes 200 /
// 10 + 5 = 25 for the tag, and writing 25 sends (25 - 5) * 10 = 200.
void COpcUaClientTask::ApplyItemScaling(VARIANT* value, int g, int row, bool toServer) {
  const double div = GetItemScale(g, kUaDivColumn, row);
  const double add = GetItemScale(g, kUaAddColumn, row);
  // Div 0 and Div 1 both mean no division. Returning here also keeps the value's original type,
  // which the conversions below would change.
  if ((div == 0 || div == 1) && add == 0) return;
  VARIANT real;
  VariantInit(&real);
  VARIANT converted;
  VariantInit(&converted);
  bool done = VariantChangeType(&real, value, 0, VT_R8) == kSOk;
  if (done) {
    double& v = real.dblVal;
    // Toward the server, Add has to come off before Div is multiplied back; the other order would
    // give 25 * 10 - 5 = 245 in place of 200.
    if (toServer) {
      if (add != 0) v -= add;
      if (div != 0) v *= div;
    } else {
      if (div != 0) v /= div;
      if (add != 0) v += add;
    }
    // Both directions end in the type of the item's tag, so a row without a tag ends as text.
    done = VariantChangeType(&converted, &real, 0, VariantTypeOfTag(GetGroupTagRef(g, kUaTagColumn, row))) == kSOk;
  }
  VariantClear(&real);
  // The caller's value has not been touched yet, so after a failed conversion it keeps its
  // unscaled content.
  if (!done) {
    VariantClear(&converted);
    Trace(1, 0, FormatWide(LoadResourceString(kScalingFailedText), g + 1, row + 1));
    return;
  }
  // Frees what the old value held before it is overwritten. The plain copy hands any string in the
  // converted value to the caller, so that variant must not be cleared afterwards.
  VariantClear(value);
  *value = converted;
}

}  // namespace zorvik::opcua
