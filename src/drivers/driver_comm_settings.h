// A driver's communication parameters, read from the project's "<driver>.tfc" (one value per
// line, as the development environment writes it) or, without that file, from
// [CommParamDefault] of the driver's "<driver>.ini"; and the driver information flags of its
// [Info] section. The values land in plain fields; the communication record and connection
// block that a driver library receives are filled from them.
//
// ".tfc" lines (a line counts up to 255 characters; numbers are decimal, an empty or missing
// line is 0; texts as they stand):
//   1 "COM<n>": port index n - 1, at least 0; a first line shorter than 4 characters fails
//   2-5 BaudRate DataBits StopBits Parity     6-8 Station String1 String2 (81 characters)
//   9-10 Long1 Long2                          11-14 timing values 1-4 (16-bit)
//   15 value B   16 value A                   17-18 buffer sizes 1-2 (16-bit)
//   19 retry count (15 bits)   20 flag 1 (bit 0)   21 flag 2 (nonzero)   22 connection kind
//   23-28 ModemName ModemPhone ModemStatus, fourth modem text, DialOut HangUp
//   29-33 AutoConn RetryInterval AutoDisconn DisconnSecs EnableIncomming
//   34 NetworkIP   35 NetworkPort   36 NetworkStatus   37 NetworkServerMode
//   38-39 SimultaneousRequestsMaximum, SimultaneousRequestsPerStation (each at least 1)
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "drivers/drv_interface.h"

namespace zorvik {

inline constexpr int kCommTextChars = 81;          // Station, String1, String2 in the record
inline constexpr int kCommIniTextChars = 80;       // the same texts from the ".ini" file
inline constexpr int kConnectionTextChars = 255;   // modem and network texts

struct DriverCommSettings {
  // The communication record.
  std::int32_t portIndex = 0;
  std::int32_t baudRate = 0;
  std::int32_t dataBits = 0;
  std::int32_t stopBits = 0;
  std::int32_t parity = 0;
  std::array<std::uint16_t, 4> timing{};
  std::int32_t valueA = 0;
  std::int32_t valueB = 0;
  std::uint32_t retryAndFlags = 0;  // bits 0-14 the retry count, bit 15 flag 1, bit 16 flag 2
  std::uint16_t bufferSize1 = 0;
  std::uint16_t bufferSize2 = 0;
  std::u16string station;
  std::u16string string1;
  std::u16string string2;
  std::int32_t long1 = 0;
  std::int32_t long2 = 0;
  // The connection block.
  std::int32_t connectionKind = 0;
  std::u16string modemName;
  std::u16string modemPhone;
  std::u16string modemStatus;
  std::u16string modemText4;
  std::u16string dialOut;
  std::u16string hangUp;
  std::int32_t autoConn = 0;
  std::int32_t retryInterval = 0;
  std::int32_t autoDisconn = 0;
  std::int32_t disconnSecs = 0;
  std::int32_t enableIncomming = 0;
  std::u16string networkIp;
  std::int32_t networkPort = 0;
  std::u16string networkStatus;
  std::int32_t networkServerMode = 0;
  std::int32_t taskId = 0;
  // Kept beside the block.
  std::int32_t simultaneousRequestsMaximum = 1;
  std::int32_t simultaneousRequestsPerStation = 1;

  int RetryCount() const { return static_cast<int>(retryAndFlags & kDrvRetryCountMask); }
};

struct DriverInfoFlags {
  bool standardDriver = true;               // [Info] DriverType is 0
  bool allowLongStrings = false;            // [Info] AllowLongStrings is 1
  bool requiresGroupInitialization = false;  // [Info] RequiresGroupInitialization is 1
};

enum class TfcReadResult { Missing, Read, Failed };

// Reads the ".tfc" file into `settings` (zeroed first). Missing: the file does not open and
// `settings` is untouched; Failed: its first line is not a port text (logged).
TfcReadResult ReadCommSettingsTfc(std::u16string_view path, DriverCommSettings& settings);

// How the [CommParamDefault] keys are read: numbers as integers, with the simultaneous
// requests; or every key as a text (numbers converted as _wtol converts them, Station,
// String1 and String2 cut at their last line feed), without the simultaneous requests.
enum class CommIniForm { kIntegers, kTextsOnly };

// Fills `settings` from [CommParamDefault] of the ".ini" file, with the defaults where the
// file or a key is missing.
void ReadCommSettingsIni(std::u16string_view iniPath, DriverCommSettings& settings,
                         CommIniForm form = CommIniForm::kIntegers);

DriverInfoFlags ReadDriverInfoFlags(std::u16string_view iniPath);

// The record and block a driver library receives, zeroed and filled field by field.
void FillCommRecords(const DriverCommSettings& settings, DrvCommParameters& parameters, DrvConnectionBlock& block);

// The port index of a port text: the number from its fourth character on, minus 1, at least 0.
std::int32_t PortIndexOfText(std::u16string_view portText);

// The driver's two settings files: "<driver>.ini" in the driver folder and "<driver>.tfc" in
// the project's configuration folder.
std::u16string DriverIniPath(std::u16string_view driverName);
std::u16string DriverTfcPath(std::u16string_view driverName);

}  // namespace zorvik
