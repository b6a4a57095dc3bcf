// Reads every worksheet of a project's Config folder through the task that owns it, as the
// run-time does at start, and prints each warning and error the reading logs. A driver's main
// sheet is read as its driver reads it, and a connection sheet is opened as a remote client's
// database call opens it. The docs tests run the worksheet examples of docs/ through it, so an
// example that no longer reads fails.
//
// Usage: zorvik_worksheet_check PROJECT_FILE
// The project's tag list is Database/tagl.txt beside the project file. Exit code 0 when every
// worksheet was read without a warning or an error, 1 otherwise, 2 for a usage mistake.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "alarms/alarm_task.h"
#include "core/zorvik_app.h"
#include "datasources/db_library.h"
#include "datasources/xdb_task.h"
#include "drivers/driver_main_sheet.h"
#include "drivers/driver_task.h"
#include "logic/math_task.h"
#include "logic/recipe_task.h"
#include "logic/report_task.h"
#include "logic/scheduler_task.h"
#include "logic/script_task.h"
#include "opc/da/opc_client_task.h"
#include "opc/ua/ua_client_task.h"
#include "platform/corelib/core_library.h"
#include "platform/corelib/corelib_project.h"
#include "platform/db/vndb_module.h"
#include "remote/remote_db_statement.h"
#include "tcp/tcp_client_task.h"
#include "trends/trend_task.h"
#include "util/diagnostic_log.h"
#include "util/wide_text.h"

namespace {

namespace fs = std::filesystem;
using zorvik::KTTaskExt;

// The task that reads worksheets of the extension (lower case); a driver's worksheets are
// named after the driver, which is the file name without its number.
std::unique_ptr<KTTaskExt> TaskFor(const std::string& extension, const std::string& stem) {
  static const std::map<std::string, std::function<std::unique_ptr<KTTaskExt>()>> kTasks = {
      {".alr", [] { return std::make_unique<zorvik::CAlarmTask>(); }},
      {".trd", [] { return std::make_unique<zorvik::CTrendTask>(); }},
      {".xdb", [] { return std::make_unique<zorvik::CXdbTask>(); }},
      {".mat", [] { return std::make_unique<zorvik::CMathTask>(); }},
      {".sch", [] { return std::make_unique<zorvik::CSchedulerTask>(); }},
      {".rcp", [] { return std::make_unique<zorvik::CRecipeTask>(); }},
      {".rep", [] { return std::make_unique<zorvik::CReportTask>(); }},
      {".ql", [] { return std::make_unique<zorvik::CScriptTask>(); }},
      {".tcp", [] { return std::make_unique<zorvik::CTCPClientTask>(); }},
      {".opc", [] { return std::make_unique<zorvik::COPCClientTask>(); }},
      {".ua", [] { return std::make_unique<zorvik::opcua::COpcUaClientTask>(); }},
  };
  if (extension == ".drv") {
    const std::size_t digits = stem.find_last_not_of("0123456789") + 1;
    return std::make_unique<zorvik::CDriverTask>(zorvik::Utf8ToUtf16(stem.substr(0, digits)));
  }
  const auto found = kTasks.find(extension);
  return found != kTasks.end() ? found->second() : nullptr;
}

std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return text;
}

// A driver's main sheet "DRIVER.QXM": what it logs is the complaint.
void ReadMainSheet(const fs::path& file) {
  zorvik::CDriverMainSheet sheet;
  std::vector<std::uint8_t> buffer(zorvik::kMainSheetWorkBufferSize);
  zorvik::ReadMainSheetFile(zorvik::Utf8ToUtf16(file.stem().string()), zorvik::Utf8ToUtf16(file.string()), sheet, 0,
                            buffer.data());
}

// A connection sheet "NAME.xdc", opened as a remote client's database call opens it. False,
// with the reason printed, when it does not open.
bool OpenConnectionSheet(const fs::path& file) {
  zorvik::CDbConnection connection;
  std::u16string reason;
  zorvik::XdbDelimiters delimiters;
  if (zorvik::OpenXdcConnection(&connection, zorvik::Utf8ToUtf16(file.stem().string()), &reason, &delimiters)) return true;
  std::cout << "Error: the connection sheet " << file.string() << " does not open: " << zorvik::Utf16ToUtf8(reason)
            << "\n";
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: zorvik_worksheet_check PROJECT_FILE\n";
    return 2;
  }
  const fs::path project = fs::absolute(argv[1]);
  const fs::path folder = project.parent_path();
  std::error_code error;
  if (!fs::is_regular_file(project, error) || !fs::is_directory(folder / "Config", error)) {
    std::cerr << "zorvik_worksheet_check: " << project.string() << " is no project file with a Config folder\n";
    return 2;
  }
  zorvik::SetCoreFolders({zorvik::Utf8ToUtf16(folder.string()), zorvik::Utf8ToUtf16((folder / "Corvane32.ini").string())});
  if (!zorvik::OpenProject(zorvik::Utf8ToUtf16(project.string()))) {
    std::cerr << "zorvik_worksheet_check: the project " << project.string() << " cannot be opened\n";
    return 2;
  }
  // Opening the project made its run-time log the sink: what the reading says is printed here.
  int complaints = 0;
  zorvik::SetLogSink([&complaints](zorvik::LogLevel level, std::u16string_view line) {
    if (level < zorvik::LogLevel::Warning) return;
    ++complaints;
    std::cout << (level == zorvik::LogLevel::Error ? "Error: " : "Warning: ") << zorvik::Utf16ToUtf8(line) << "\n";
  });
  zorvik::CoreLibrary library;
  if (!library.LoadTagList(folder / "Database" / "tagl.txt")) ++complaints;
  zorvik::CZorvikApp app;
  app.m_compileBuffer.assign(zorvik::kCompileBufferSize, 0);
  // The database library, as the run-time installs it at start.
  zorvik::RegisterVnDbModule();

  // Each task once: it reads all of its worksheets.
  std::map<std::string, std::unique_ptr<KTTaskExt>> tasks;
  for (const auto& entry : fs::directory_iterator(folder / "Config")) {
    std::string extension = Lower(entry.path().extension().string());
    // The global script files are read with the script worksheets.
    if (extension == ".gql") extension = ".ql";
    const std::string stem = entry.path().stem().string();
    const std::string key = extension == ".drv" ? Lower(stem.substr(0, stem.find_last_not_of("0123456789") + 1)) + extension
                                                : extension;
    if (tasks.contains(key)) continue;
    if (std::unique_ptr<KTTaskExt> task = TaskFor(extension, stem)) tasks.emplace(key, std::move(task));
  }
  for (auto& [key, task] : tasks) {
    if (task->LoadSheets()) continue;
    ++complaints;
    std::cout << "Error: the worksheets " << key << " were not read\n";
  }
  // The math task compiles its expressions as it starts.
  if (const auto math = tasks.find(".mat"); math != tasks.end()) {
    std::u16string error;
    if (!static_cast<zorvik::CMathTask&>(*math->second).CompileSheets(error)) {
      ++complaints;
      std::cout << "Error: the math worksheets do not compile: " << zorvik::Utf16ToUtf8(error) << "\n";
    }
  }
  // So do the script task an execution expression and the OPC UA client task the expression
  // fields of a group.
  if (const auto script = tasks.find(".ql"); script != tasks.end()) {
    auto& task = static_cast<zorvik::CScriptTask&>(*script->second);
    std::vector<std::uint8_t> code;
    for (int sheet = 0; sheet < task.GetSheetCountLoaded(); ++sheet) task.CompileExecution(sheet, code);
  }
  if (const auto ua = tasks.find(".ua"); ua != tasks.end()) {
    auto& task = static_cast<zorvik::opcua::COpcUaClientTask&>(*ua->second);
    for (int group = 0; group < task.GetSheetCountLoaded(); ++group) task.ReportExpressionMistakes(group);
  }
  // Recipes and reports are read when a command names them, a main sheet when its driver
  // starts, a connection sheet when something connects.
  for (const auto& entry : fs::directory_iterator(folder / "Config")) {
    const std::string extension = Lower(entry.path().extension().string());
    const std::u16string path = zorvik::Utf8ToUtf16(entry.path().string());
    bool read = true;
    if (extension == ".rcp") read = static_cast<zorvik::CRecipeTask&>(*tasks.at(extension)).LoadRecipeSheet(path);
    if (extension == ".rep") read = static_cast<zorvik::CReportTask&>(*tasks.at(extension)).LoadReportSheet(path);
    if (extension == ".qxm") ReadMainSheet(entry.path());
    if (extension == ".xdc" && !OpenConnectionSheet(entry.path())) {
      ++complaints;
      continue;
    }
    if (read) continue;
    ++complaints;
    std::cout << "Error: the worksheet " << entry.path().string() << " was not read\n";
  }
  return complaints == 0 ? 0 : 1;
}
