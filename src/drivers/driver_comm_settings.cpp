/*
 * Reads a driver's communication settings from one of two file forms and lays them out in the
 * records a driver receives. Both readers fill the same settings structure after resetting it to
 * its defaults: the .tfc form goes by line order, the .ini form by key names with a default for
 * each key. FillCommRecords then copies that structure into fixed-size records and cuts texts to
 * fit. The task id comes from neither file, so it has to be set after reading and before the
 * records are filled.
 */
#include "drivers/driver_comm_settings.h"

#include <algorithm>

#include "drivers/driver_text_lines.h"
#include "platform/corelib/corelib.h"
#include "util/diagnostic_log.h"
#include "util/wide_text.h"

namespace zorvik {
namespace {

constexpr std::size_t kTfcLineSize = 256;
constexpr std::size_t kPortTextMinimum = 4;
constexpr char16_t kCommSection[] = u"CommParamDefault";

// Shortens a text that is too long and returns a shorter one unchanged.
std::u16string Cut(std::u16string text, int characters) {
  if (text.size() > static_cast<std::size_t>(characters)) text.resize(static_cast<std::size_t>(characters));
  return text;
}

// The ".tfc" lines in order; a missing line reads as the empty text.
class TfcLines {
 public:
  // Keeps a reference only, so the file must stay open as long as lines are read.
  explicit TfcLines(CKELStdioFile& file) : m_file(file) {}
  // Each call uses up one line, and Number and Word go through it. The order of the calls is
  // therefore the file format: one call too many or too few shifts every setting after it.
  std::u16string Text() {
    std::u16string line;
    ReadCutLine(m_file, line, kTfcLineSize);
    return line;
  }
  std::int32_t Number() { return WideAtol(Text()); }
  // Keeps the low 16 bits, so 65537 becomes 1.
  std::uint16_t Word() { return static_cast<std::uint16_t>(Number()); }

 private:
  CKELStdioFile& m_file;
};

// Copies at most N - 1 characters and the terminator.
template <std::size_t N>
void CopyText(char16_t (&target)[N], std::u16string_view text) {
  // One place is kept for the terminator: "ABCDE" copied into an array of four gives "ABC" and a
  // zero. The rest of the array is zeroed too, so no old characters stay behind.
  const std::size_t count = std::min(text.size(), N - 1);
  std::copy_n(text.begin(), count, target);
  std::fill(target + count, target + N, u'\0');
}

}  // namespace

// Resets both records before filling them, so a field not set here has its default and nothing
// survives from an earlier use. The two limits on simultaneous requests go into neither record.
void FillCommRecords(const DriverCommSettings& settings, DrvCommParameters& parameters, DrvConnectionBlock& block) {
  parameters = DrvCommParameters{};
  parameters.portIndex = settings.portIndex;
  parameters.BaudRate = settings.baudRate;
  parameters.DataBits = settings.dataBits;
  parameters.StopBits = settings.stopBits;
  parameters.Parity = settings.parity;
  // Nothing checks the length here, so the record's array must have room for all timing values of
  // the settings.
  std::copy(settings.timing.begin(), settings.timing.end(), parameters.timing);
  parameters.valueA = settings.valueA;
  parameters.valueB = settings.valueB;
  parameters.retryAndFlags = settings.retryAndFlags;
  parameters.bufferSize[0] = settings.bufferSize1;
  parameters.bufferSize[1] = settings.bufferSize2;
  CopyText(parameters.Station, settings.station);
  CopyText(parameters.String1, settings.string1);
  CopyText(parameters.String2, settings.string2);
  parameters.Long1 = settings.long1;
  parameters.Long2 = settings.long2;

  block = DrvConnectionBlock{};
  // The conversions to unsigned keep the bit pattern: a setting of -1 arrives as 4294967295.
  block.connectionKind = static_cast<std::uint32_t>(settings.connectionKind);
  CopyText(block.ModemName, settings.modemName);
  CopyText(block.ModemPhone, settings.modemPhone);
  CopyText(block.ModemStatus, settings.modemStatus);
  CopyText(block.modemText4, settings.modemText4);
  CopyText(block.DialOut, settings.dialOut);
  CopyText(block.HangUp, settings.hangUp);
  block.AutoConn = static_cast<std::uint32_t>(settings.autoConn);
  block.RetryInterval = static_cast<std::uint32_t>(settings.retryInterval);
  block.AutoDisconn = static_cast<std::uint32_t>(settings.autoDisconn);
  block.DisconnSecs = static_cast<std::uint32_t>(settings.disconnSecs);
  block.EnableIncomming = static_cast<std::uint32_t>(settings.enableIncomming);
  CopyText(block.NetworkIP, settings.networkIp);
  block.NetworkPort = static_cast<std::uint32_t>(settings.networkPort);
  CopyText(block.NetworkStatus, settings.networkStatus);
  block.NetworkServerMode = static_cast<std::uint32_t>(settings.networkServerMode);
  block.taskId = settings.taskId;
}

// Turns a port text into an index from zero: COM3 gives 3 - 1 = 2. The first three characters are
// skipped without being looked at. COM0 would give -1 and is raised to 0, as is a text with no
// number.
std::int32_t PortIndexOfText(std::u16string_view portText) {
  // A text of fewer than three characters must not reach substr, which throws when the start lies
  // past the end.
  const std::int32_t number = portText.size() >= kPortTextMinimum - 1 ? WideAtol(portText.substr(kPortTextMinimum - 1)) : 0;
  return std::max(number - 1, 0);
}

std::u16string DriverIniPath(std::u16string_view driverName) { return APCorvaneDrvPath(std::u16string(driverName) + u".ini"); }
std::u16string DriverTfcPath(std::u16string_view driverName) { return APAppConfigPath(std::u16string(driverName) + u".tfc"); }

// Reads the settings line by line in a fixed order. If the file cannot be opened, the caller's
// settings stay as they were; if the first line is no port text, they are left at their defaults.
TfcReadResult ReadCommSettingsTfc(std::u16string_view path, DriverCommSettings& settings) {
  CKELStdioFile file;
  if (!OpenDriverTextFile(file, path)) return TfcReadResult::Missing;
  settings = DriverCommSettings{};
  TfcLines lines(file);
  const std::u16string port = lines.Text();
  // Three letters and at least one more character are needed, so "COM" alone fails while "COM1"
  // passes.
  if (port.size() < kPortTextMinimum) {
    LogLine(LogLevel::Error, FormatWide(u"%s: the first line \"%s\" is not a port text such as COM1", path, port));
    file.Close();
    return TfcReadResult::Failed;
  }
  settings.portIndex = PortIndexOfText(port);
  settings.baudRate = lines.Number();
  settings.dataBits = lines.Number();
  settings.stopBits = lines.Number();
  settings.parity = lines.Number();
  // Cut here already, while the modem and network texts further down keep their full line and are
  // cut only by FillCommRecords.
  settings.station = Cut(lines.Text(), kCommTextChars);
  settings.string1 = Cut(lines.Text(), kCommTextChars);
  settings.string2 = Cut(lines.Text(), kCommTextChars);
  settings.long1 = lines.Number();
  settings.long2 = lines.Number();
  for (std::uint16_t& timing : settings.timing) timing = lines.Word();
  // The file holds value B before value A; swapping these two lines would exchange the settings.
  settings.valueB = lines.Number();
  settings.valueA = lines.Number();
  settings.bufferSize1 = lines.Word();
  settings.bufferSize2 = lines.Word();
  // The mask keeps a large retry number from reaching the flag bits that share this field.
  settings.retryAndFlags = static_cast<std::uint32_t>(lines.Number()) & kDrvRetryCountMask;
  // Only the lowest bit of this line counts, while any number but zero sets the second flag. A 2
  // would leave flag 1 clear but set flag 2.
  if ((lines.Number() & 1) != 0) settings.retryAndFlags |= kDrvCommFlag1;
  if (lines.Number() != 0) settings.retryAndFlags |= kDrvCommFlag2;
  settings.connectionKind = lines.Number();
  for (std::u16string* text : {&settings.modemName, &settings.modemPhone, &settings.modemStatus, &settings.modemText4,
                               &settings.dialOut, &settings.hangUp})
    *text = lines.Text();
  settings.autoConn = lines.Number();
  settings.retryInterval = lines.Number();
  settings.autoDisconn = lines.Number();
  settings.disconnSecs = lines.Number();
  settings.enableIncomming = lines.Number();
  settings.networkIp = lines.Text();
  settings.networkPort = lines.Number();
  settings.networkStatus = lines.Text();
  settings.networkServerMode = lines.Number();
  // Values below 1 are raised to 1, so neither limit can block all requests.
  settings.simultaneousRequestsMaximum = std::max(lines.Number(), 1);
  settings.simultaneousRequestsPerStation = std::max(lines.Number(), 1);
  file.Close();
  return TfcReadResult::Read;
}

// Reads the settings by key, and a missing key gives the default written beside it. The value A
// and B fields, the retry field, the connection kind and the fourth modem text have no key here
// and keep the structure's defaults.
void ReadCommSettingsIni(std::u16string_view iniPath, DriverCommSettings& settings, CommIniForm form) {
  settings = DriverCommSettings{};
  const bool texts = form == CommIniForm::kTextsOnly;
  const auto text = [iniPath](std::u16string_view key, std::u16string_view defaultValue, int characters) {
    return Cut(CVGetPrivateProfileString(kCommSection, key, defaultValue, iniPath), characters);
  };
  // A text cut at its last line feed, as a line of a text file.
  const auto lineText = [&text, texts](std::u16string_view key) {
    // With the texts "AB\nCD\nEF" the last feed is the one before EF, so "AB\nCD" remains. The
    // other form keeps line feeds and only limits the length.
    std::u16string value = text(key, u"", kConnectionTextChars);
    if (const std::size_t feed = value.rfind(u'\n'); texts && feed != std::u16string::npos) value.resize(feed);
    return Cut(std::move(value), kCommIniTextChars);
  };
  // A view need not end in a zero, but the integer read takes a plain pointer, so the path is
  // copied once. The lambda below refers to this copy.
  const std::u16string file(iniPath);
  const auto number = [&file, &text, texts](const char16_t* key, int defaultValue) {
    // In the texts-only form numbers are read as texts too, with the default written out as
    // digits: 9600 is passed as "9600" and converted back.
    if (texts) return WideAtol(text(key, FormatWide(u"%d", defaultValue), kConnectionTextChars));
    return CVGetPrivateProfileInt(kCommSection, key, defaultValue, file.c_str());
  };
  // Without a COM key the port is COM2, which is index 1.
  settings.portIndex = PortIndexOfText(text(u"COM", u"COM2", kConnectionTextChars));
  settings.baudRate = number(u"BaudRate", 9600);
  settings.dataBits = number(u"DataBits", 8);
  settings.stopBits = number(u"StopBits", 1);
  settings.parity = number(u"Parity", 2);
  settings.station = lineText(u"Station");
  settings.string1 = lineText(u"String1");
  settings.string2 = lineText(u"String2");
  settings.long1 = number(u"Long1", 0);
  settings.long2 = number(u"Long2", 0);
  // Fixed values, as are the buffer sizes below; the file cannot change them in this form.
  settings.timing = {1000, 0, 500, 100};
  settings.bufferSize1 = 512;
  settings.bufferSize2 = 512;
  settings.modemName = text(u"ModemName", u"Modem 1", kConnectionTextChars);
  settings.modemPhone = text(u"ModemPhone", u"", kConnectionTextChars);
  settings.modemStatus = text(u"ModemStatus", u"", kConnectionTextChars);
  settings.dialOut = text(u"DialOut", u"", kConnectionTextChars);
  settings.hangUp = text(u"HangUp", u"", kConnectionTextChars);
  settings.disconnSecs = number(u"DisconnSecs", 120);
  settings.autoConn = number(u"AutoConn", 1);
  settings.retryInterval = number(u"RetryInterval", 120);
  settings.autoDisconn = number(u"AutoDisconn", 1);
  settings.enableIncomming = number(u"EnableIncomming", 0);
  settings.networkIp = text(u"NetworkIP", u"255.255.255.255", kConnectionTextChars);
  settings.networkPort = number(u"NetworkPort", 10001);
  settings.networkStatus = text(u"NetworkStatus", u"", kConnectionTextChars);
  settings.networkServerMode = number(u"NetworkServerMode", 0);
  // One connection and no group initialisation in the texts-only form.
  if (texts) return;
  settings.simultaneousRequestsMaximum = number(u"SimultaneousRequestsMaximum", 1);
  settings.simultaneousRequestsPerStation = number(u"SimultaneousRequestsPerStation", 1);
}

// A missing DriverType reads as 0 and so means a standard driver. The other two flags are set by
// exactly 1; a 2 counts as off.
DriverInfoFlags ReadDriverInfoFlags(std::u16string_view iniPath) {
  const std::u16string file(iniPath);
  DriverInfoFlags flags;
  flags.standardDriver = CVGetPrivateProfileInt(u"Info", u"DriverType", 0, file.c_str()) == 0;
  flags.allowLongStrings = CVGetPrivateProfileInt(u"Info", u"AllowLongStrings", 0, file.c_str()) == 1;
  flags.requiresGroupInitialization =
      CVGetPrivateProfileInt(u"Info", u"RequiresGroupInitialization", 0, file.c_str()) == 1;
  return flags;
}

}  // namespace zorvik
