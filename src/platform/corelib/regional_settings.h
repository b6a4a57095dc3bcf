// The display settings that other processes hand to the run-time (display units, decimal
// points, date order, translation, global procedure scripts, keyboard language), the local
// log switch and the execution mode: the core library's side of these commands. The engines
// that format values for screens and clients read them from here.
//
// Thread-safe: the settings are set on the UI thread and read from any thread.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/corelib/corelib_tags.h"

namespace zorvik {

// The unit a value is shown in, with the two factors of its conversion.
struct DisplayUnitInfo {
  std::u16string unit;  // at most 7 characters
  double first = 0;
  double second = 0;
  friend bool operator==(const DisplayUnitInfo&, const DisplayUnitInfo&) = default;
};

inline constexpr std::size_t kDisplayUnitTextMax = 7;

// Copies the record; the unit text keeps at most kDisplayUnitTextMax characters, as the
// record that clients receive holds no more.
void CopyDisplayUnitInfo(DisplayUnitInfo& destination, const DisplayUnitInfo& source);

struct RegionalSettings {
  // By tag element (tag, index, member), and by name.
  std::map<std::tuple<std::uint16_t, std::int16_t, std::uint16_t>, DisplayUnitInfo> tagUnits;
  std::map<std::u16string, DisplayUnitInfo> namedUnits;
  std::optional<std::pair<double, int>> decimalPoints;
  std::u16string dateOrder;
  std::u16string dateSeparator;
  int dateFlags = 0;
  struct Translation {
    std::u16string file;
    std::u16string language;
    int first = 0;
    int second = 0;
  };
  std::optional<Translation> translation;
  struct ProcedureScripts {
    int enable = 0;
    std::u16string onStart;
    std::u16string onEnd;
  };
  std::optional<ProcedureScripts> procedureScripts;
};

// Nonzero on success; 0 for a key that names no tag element.
int CVSetVarDisplayUnitInfo(const TagAddressKey& key, const DisplayUnitInfo& info);
int CVSetDisplayUnitInfo(std::u16string_view name, const DisplayUnitInfo& info);
int CVSetNumberOfDecimalPoints(double value, int decimals);
void CVResetNumberOfDecimalPoints();
int CVSetOrderDateAndSeparator(std::u16string_view order, std::u16string_view separator, int flags);
// Records the translation file for the translation engine; 0 when the file does not exist.
int CVReadLegacyTranslationFile(std::u16string_view file, std::u16string_view language, int first, int second);
int CVSetGlobalProcedureEventScripts(int enable, std::u16string_view onStart, std::u16string_view onEnd);

RegionalSettings GetRegionalSettings();
// Back to nothing set (the release of the process).
void ResetRegionalSettings();

// The local log: a copy of every run-time log line on the terminal (standard error).
int CVIsLocalLogEnabled();
void CVEnableLocalLog(int on);

// The TCP server switch: whether the TCP server serves remote clients (it drops them while
// the switch is off). On until the server or the task manager turns it off.
void CVSetTCPServer(int enabled);
int CVIsTCPServerEnabled();

// The translation of a text shown to the user into `out` (`size` characters), returning its
// length. The translation tables named by CVReadLegacyTranslationFile are not read yet, so the
// text comes back unchanged, cut to the buffer.
int CVTranslate(std::u16string_view text, char16_t* out, int size);
// CVTranslate; `flags` is accepted for the callers' form.
int CVTranslateEx(int flags, std::u16string_view text, char16_t* out, int size);

// The project's translation files that clients may load: the names of the files "*.tra" of its
// web folder, in name order (case ignored). The number of names.
int CVGetTranslationFileList(std::vector<std::u16string>& names);

// The run-time's execution mode text. This run-time has no licence or demonstration modes:
// it always runs as the full run-time.
std::u16string CVGetExecutionModeString();

}  // namespace zorvik
