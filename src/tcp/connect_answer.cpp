/*
 * Builds the text that answers an admitted greeting as one UTF-16 string and narrows it to bytes
 * in the last step. BuildConnectAnswer appends the blocks in wire order and picks them by client
 * kind, with AppendBlock3 adding the regional texts and tables. The tables, the connect flag, the
 * UTC bias and the protection state come through ConnectInfoSource, whose own methods forward to
 * the libraries; the date, translation and version facts are asked from the core library directly.
 */
#include "tcp/connect_answer.h"

#include <array>

#include "platform/corelib/corelib_remote.h"
#include "platform/corelib/display_queries.h"
#include "platform/security/data_protection_state.h"
#include "platform/security/remote_calls.h"
#include "tcp/frame_codec.h"
#include "util/time_zone_info.h"
#include "util/wide_text.h"

namespace zorvik {
namespace {

constexpr char16_t kDleChar = kDle;
// Buffer sizes, terminator included.
constexpr int kDateTextSize = 17;
constexpr int kTranslationFileSize = 262;
constexpr int kTranslationLanguageSize = 257;
constexpr int kTableTextSize = 1025;

void AppendBlock3(std::u16string& answer, const ConnectInfoSource& source) {
  std::array<char16_t, kDateTextSize> order{};
  std::array<char16_t, kDateTextSize> separator{};
  CVGetOrderDateAndSeparator(order.data(), kDateTextSize, separator.data(), kDateTextSize);
  std::array<char16_t, kTranslationFileSize> file{};
  std::array<char16_t, kTranslationLanguageSize> language{};
  int firstNumber = 0;
  int secondNumber = 0;
  // Buffers and numbers start at zero, so whatever a call leaves unwritten still goes out as an
  // empty text or 0 and the later fields keep their positions.
  CVGetTranslationInfo(file.data(), kTranslationFileSize, language.data(), kTranslationLanguageSize, firstNumber,
                       secondNumber);
  answer += FormatWide(u"%c%s%c%s%c%s%c%s%c%d%c%d", kDleChar, order.data(), kDleChar, separator.data(), kDleChar,
                       file.data(), kDleChar, language.data(), kDleChar, firstNumber, kDleChar, secondNumber);

  answer += FormatWide(u"%c%d", kDleChar, source.DecimalPointsCount());
  for (int i = 0; i < source.DecimalPointsCount(); ++i) {
    double value = 0;
    int decimals = 0;
    if (!source.DecimalPointsEntry(i, value, decimals)) {
      // A failed read may already have written to its outputs, so both are set back before they
      // are sent.
      value = 0;
      decimals = 0;
    }
    answer += FormatWide(u"%c%e%c%d", kDleChar, value, kDleChar, decimals);
  }

  answer += FormatWide(u"%c%d", kDleChar, source.DisplayUnitCount());
  for (int i = 0; i < source.DisplayUnitCount(); ++i) {
    std::array<char16_t, kTableTextSize> name{};
    // The source fills read, and the copy into info shortens the unit to 7 characters:
    // "kilopascal" goes out as "kilopas".
    DisplayUnitInfo read;
    DisplayUnitInfo info;
    if (source.DisplayUnitEntry(i, name.data(), kTableTextSize, read)) {
      CopyDisplayUnitInfo(info, read);
    } else {
      // Ending the text at its first character is enough, since %s stops there.
      name[0] = 0;
      CopyDisplayUnitInfo(info, ResetDisplayUnitInfo());
    }
    answer += FormatWide(u"%c%s%c%s%c%e%c%e", kDleChar, name.data(), kDleChar, info.unit, kDleChar, info.first,
                         kDleChar, info.second);
  }

  answer += FormatWide(u"%c%d", kDleChar, source.EventScriptsCount());
  for (int i = 0; i < source.EventScriptsCount(); ++i) {
    int number = 0;
    std::array<char16_t, kTableTextSize> first{};
    std::array<char16_t, kTableTextSize> second{};
    if (!source.EventScriptsEntry(i, number, first.data(), kTableTextSize, second.data(), kTableTextSize)) {
      number = 0;
      first[0] = 0;
      second[0] = 0;
    }
    answer += FormatWide(u"%c%d%c%s%c%s", kDleChar, number, kDleChar, first.data(), kDleChar, second.data());
  }
}

}  // namespace

std::string NarrowCopy(std::u16string_view text) {
  std::string bytes(text.size(), '\0');
  // The result has one byte per UTF-16 unit, so a surrogate pair becomes two question marks. STX,
  // DLE and ETX pass unchanged.
  for (std::size_t i = 0; i < text.size(); ++i) bytes[i] = text[i] <= 0xFF ? static_cast<char>(text[i]) : '?';
  return bytes;
}

int ConnectInfoSource::ConnectInfo() const { return VcoreConnectInfo(); }
int ConnectInfoSource::DataProtectionState() const { return DataProtectionGetState(); }
int ConnectInfoSource::UtcBias() const { return GetCurrentUtcBias(); }
int ConnectInfoSource::DecimalPointsCount() const { return CVGetSizeOfDecimalPointsTable(); }
int ConnectInfoSource::DecimalPointsEntry(int index, double& value, int& decimals) const {
  return CVGetInfoOfDecimalPointsTable(index, value, decimals);
}
int ConnectInfoSource::DisplayUnitCount() const { return CVGetSizeOfDisplayUnitTable(); }
int ConnectInfoSource::DisplayUnitEntry(int index, char16_t* name, int size, DisplayUnitInfo& info) const {
  return CVGetInfoOfDisplayInfoTable(index, name, size, info);
}
int ConnectInfoSource::EventScriptsCount() const { return CVGetSizeOfEventScriptsTable(); }
int ConnectInfoSource::EventScriptsEntry(int index, int& number, char16_t* first, int firstSize, char16_t* second,
                                         int secondSize) const {
  return CVGetInfoOfEventScriptsTable(index, number, first, firstSize, second, secondSize);
}

// The version number packs both parts: 70203 gives 70203 / 10000 = 7 here and 70203 % 10000 = 203
// below, which is minor 2, patch 3.
int BuildIdentifier1() { return CVGetVersion() / 10000; }
int BuildIdentifier2() { return CVGetVersion() % 10000; }

std::string BuildConnectAnswer(ClientKind kind, bool local, const TcpWireSettings& settings,
                               const ConnectInfoSource& source) {
  // The kind is tested first, so the source is not asked about ConnectInfo for other clients.
  const bool flagged = (kind == ClientKind::Web || kind == ClientKind::ThinViewer) && source.ConnectInfo() != 0;
  // The flags are 1 | 0x10000 = 65537 or plain 1. Any nonzero enableBinaryControl goes out as 2,
  // not as its own value.
  std::u16string answer = FormatWide(
      u"%c%d%c%d%c%d%c%d%c%d%c%d", static_cast<char16_t>(kStx), kConnectFlags | (flagged ? kConnectInfoFlag : 0),
      kDleChar, 1, kDleChar, 2, kDleChar, 2, kDleChar, settings.enableBinaryControl != 0 ? kBinaryControlRequired : 0,
      kDleChar, settings.clientWaitResponse);
  if (IsScreenClient(kind)) {
    // Protection is asked before the bias but written after it.
    const int protection = source.DataProtectionState();
    const int bias = source.UtcBias();
    answer += FormatWide(u"%c%d%c%d%c%d%c%d", kDleChar, BuildIdentifier1(), kDleChar, BuildIdentifier2(), kDleChar,
                         bias, kDleChar, protection);
  }
  // Only for a ThinViewer does local matter; a Viewer gets the tables wherever it runs.
  if (kind == ClientKind::Viewer || (kind == ClientKind::ThinViewer && local)) AppendBlock3(answer, source);
  answer.push_back(static_cast<char16_t>(kEtx));
  return NarrowCopy(answer);
}

}  // namespace zorvik
