// The report task: fills a report template (text or RTF, beside the report worksheet ".rep" in
// the configuration folder) with tag values and expressions, then prints it, hands it to a web
// client or writes it to the disk file the worksheet names. Commands run on the main window's
// (UI) thread, one at a time; the task's own thread does no work.
//
// Results: 0 "OK", 5 "Operation was not realized". Safe forms kept here:
// - report names (from clients) must lie in the configuration folder and disk files (from
//   tags) in the project folder, else 5 and a log line; a command text over 1023 characters is 5;
// - outputs are made in a private 0700 folder, each file created exclusively (web outputs in
//   the project's "Web" folder);
// - the print programs get the output and the options as separate arguments, never a command
//   line; the web answer stays within the caller's buffer.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/task_factories.h"

namespace zorvik {

inline constexpr int kReportOk = 0;
inline constexpr int kReportFailed = 5;
inline constexpr int kReportPrint = 0;
inline constexpr int kReportDisk = 1;

// Makes the report task the one the task manager creates (start-up calls it once).
void InstallReportTask();

class CReportTask final : public CReportCommandTask {
 public:
  // Header fields of the report worksheet.
  static constexpr int kFieldAppend = 1;      // nonzero: append to the disk file
  static constexpr int kFieldDiskFile = 2;    // a text that may hold tag references
  static constexpr int kFieldUnicode = 3;     // text reports: nonzero UTF-16, 0 ANSI
  static constexpr int kFieldOwnWidth = 4;    // 0: values as wide as their fields
  static constexpr std::size_t kMaxCommandChars = kReportCommandChars - 1;

  CReportTask();
  ~CReportTask() override;

  bool StartTask(bool ownThread) override { return Start(ownThread, false); }
  void TaskMain() override {}
  void Finish() override;
  bool LoadSheets() override { return true; }
  int ExecuteCommand(std::uint32_t wParam, char16_t* text) override;

  // The worksheet of a report name: joined to the configuration folder when relative, ".rep"
  // when it has no extension, its file name upper-cased; empty, logged, when it lies outside
  // the configuration folder.
  static std::u16string ReportSheetPath(std::u16string_view name);
  // Reads the worksheet into sheet 0; false when it cannot be read or its prefix is not "*".
  bool LoadReportSheet(const std::u16string& path);
  bool WriteOutput(const std::u16string& reportPath);
  int PrintOutput(std::u16string_view options);
  void GetDiskFileName(std::u16string& name);
  int WriteToDisk(std::u16string& name);

  const std::u16string& OutputPath() const { return m_outputPath; }
  std::int32_t RtfFlag() const { return m_rtf; }

 private:
  int RunCommand(std::uint32_t wParam, char16_t* text, std::u16string& prefix, std::u16string& reportName);
  // A new empty output file ("rep" + a unique part + ".tmp") in the web folder or the private
  // one; false when none can be made.
  bool CreateOutputFile(bool web);
  bool WriteRtfOutput(const std::filesystem::path& templatePath);
  bool WriteTextOutput(const std::filesystem::path& templatePath);
  void StartPrintProgram(std::u16string_view program, std::vector<std::string> arguments);
  void ReapPrintPrograms();
  std::int32_t HeaderInt(int field) const;
  std::u16string HeaderText(int field) const;

  std::u16string m_outputPath;
  std::int32_t m_rtf = 0;
  std::filesystem::path m_privateFolder;
  std::vector<pid_t> m_printPrograms;
};

// Deletes a file when it exists.
void DeleteFileIfExists(const std::u16string& path);

}  // namespace zorvik
