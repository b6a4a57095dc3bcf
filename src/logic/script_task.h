// The script task: it loads the project's script entries when it starts and turns its cycle
// over the task scripts within its time slice.
//
// Script entries, by entry index: 0 the global procedures ("scriptrt.rtgql"), 1 the start-up
// script ("scriptstartup.gql"), n + 1 the task script of worksheet n ("script" + n in four
// digits + ".ql"). Tables that only task scripts have are indexed by the task-script index
// n - 1; worksheet n keeps its header fields (the first header line, the execution
// expression) as sheet n - 1 of the task base.
//
// At start every entry whose compiled file (".qlc") is missing or older than its source or the
// tag list is compiled (the execution expression by the expression engine, the script by the
// script compiler library) and every compiled file is read back. On the task thread the
// compiled texts are joined into one generated source, which the script engine library runs;
// the cycle calls a task script's procedure while its execution expression is nonzero.
//
// Compiled files (script_compiled_file.h) are written whole or not at all; one that cannot go
// to the configuration folder goes to a private 0700 folder of the task, deleted at finish.
//
// Threads: StartTask and Finish on the task manager's thread; the cycle, OnThreadStart and
// OnThreadEnd on the task thread.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/task_factories.h"
#include "logic/mail_ftp_settings.h"
#include "logic/script_files.h"
#include "platform/script/script_engine.h"

namespace zorvik {

// Task messages of the script task.
inline constexpr std::uint32_t UM_SCR_EMAIL_RELOAD = 1025;
inline constexpr std::uint32_t UM_SCR_FTP_RELOAD = 1026;

// A compiled file written in this run. A temporary one is deleted with its record.
class CCompiledScriptFile {
 public:
  CCompiledScriptFile(int entryIndex, std::u16string path, bool temporary);
  virtual ~CCompiledScriptFile();
  CCompiledScriptFile(const CCompiledScriptFile&) = delete;
  CCompiledScriptFile& operator=(const CCompiledScriptFile&) = delete;

  int m_entryIndex;
  std::u16string m_path;
  bool m_temporary;
};

class CScriptTask : public CScriptTaskBase {
 public:
  // Entries 0 .. 10000: the global procedures, the start-up script and worksheets 1 .. 9999.
  static constexpr int kEntryCount = 10001;
  static constexpr int kMaxSheetNumber = kEntryCount - 2;
  // A worksheet compiled: its sheet file's name with this extension.
  static constexpr std::u16string_view kCompiledExtension = u".qlc";

  CScriptTask();

  // Registers, reads the cycle settings and loads every entry; false (registration ended,
  // thread stopped) when a thread cannot be made, the registration fails or an entry that
  // exists cannot be loaded.
  bool StartTask(bool createThread) override;
  // Lets the thread run without waiting for its start.
  void ResumeAndWait() override;
  bool OnThreadStart() override;
  void OnThreadEnd() override;
  void TaskMain() override;
  // The reload messages of the e-mail and FTP settings; others go to the default handling.
  std::intptr_t TaskProc(std::intptr_t window, std::uint32_t messageId, std::uint16_t wParam,
                         std::intptr_t lParam) override;
  using KTTaskExt::TaskProc;
  void Finish() override;
  void GetSheetFileName(std::u16string& path, std::u16string_view prefix, std::u16string_view extension,
                        int sheetNumber) override;
  bool LoadSheets() override;

  // Sheet number -1 (the global file), 0 (the start-up script) or n >= 1 (worksheet n) into
  // entry number + 1. A missing file gives an empty entry (true).
  bool LoadScriptSheet(int sheetNumber);
  void SetEmptyScriptSheet(int sheetNumber);
  // Frees the compiled data of entry k + 2.
  void ReleaseCompiledScript(int k);

  // Compiling and loading, in StartTask. False with `errorText` set (strings 522, 523, 526 or
  // "can not open file ") when the task cannot start.
  bool CompileChangedScripts(std::u16string& errorText);
  bool CompileScript(int entryIndex);
  // The execution expression of the worksheet at `sheetIndex` compiled into `code`; false for
  // one that does not compile, which leaves the empty form (the script never runs) and is one
  // error with its file and line.
  bool CompileExecution(int sheetIndex, std::vector<std::uint8_t>& code);
  void RecordCompiledFile(int entryIndex, std::u16string path, bool temporary);
  // The record of entry e written in this run (entries above 0 only), with its path; null when none.
  CCompiledScriptFile* FindCompiledFile(int entryIndex, std::u16string& path);
  bool LoadCompiledScripts(std::u16string& errorText);
  bool LoadCompiledScript(int k, std::u16string& errorText);
  // Joins the compiled texts into m_generatedSource with its debug header.
  void BuildScriptSource();

  // The engine, on the task thread.
  void StartScriptEngine();
  void ResolveTaskScripts();
  void ReportScriptError(const EXCEPINFO* info, std::int32_t line);
  static void ScriptErrorCallback(void* context, EXCEPINFO* info, void* unused, std::int32_t line);
  // String 527 in the log; with [Install] WarnVBScriptError nonzero, the two boxes once per process.
  static void ShowVBScriptLoadError();
  // Clears the once-per-process flag of ShowVBScriptLoadError (a new process starts clear).
  static void ResetVBScriptWarning();

  const std::vector<std::u16string>& Languages() const { return m_languages; }
  const std::vector<std::u16string>& Sources() const { return m_sources; }
  const CGlobalScriptFiles& GlobalFiles() const { return m_globalFiles; }
  int NextScript() const { return m_nextScript; }
  const std::u16string& GeneratedSource() const { return m_generatedSource; }
  const std::vector<std::u16string>& CompiledTexts() const { return m_compiledTexts; }

 protected:
  // Task script k's turn in the cycle.
  virtual void RunTaskScript(int k);

  std::list<std::unique_ptr<CCompiledScriptFile>> m_compiledFiles;
  std::array<std::int32_t, kEntryCount> m_deleteAtFinish{};
  std::vector<std::u16string> m_languages;
  std::vector<std::u16string> m_sources;
  // Per entry from 1: the file its source was read from and the file's line of the source's
  // first line (0 unknown), for saying a compile error where it stands.
  struct SourcePlace {
    std::u16string file;
    int firstLine = 0;
  };
  std::vector<SourcePlace> m_sourcePlaces;
  std::vector<std::int32_t> m_sectionStarts;
  std::int32_t m_headerLineCount = 0;
  // Each block starts with its own length in bytes; an empty block is none.
  std::vector<std::vector<std::uint8_t>> m_executionCode;
  std::vector<std::u16string> m_compiledTexts;
  std::u16string m_generatedSource;
  std::uintptr_t m_hEngine = 0;
  std::vector<std::int32_t> m_procIds;
  CGlobalScriptFiles m_globalFiles;
  int m_nextScript = 0;
  // Made on the task thread; destroyed after that thread has stopped.
  std::unique_ptr<CMailFtpSettings> m_pMailFtp;

 private:
  // The configuration-folder path of entry e's compiled file and of its source.
  std::u16string CompiledFilePath(int entryIndex);
  std::u16string SourceFilePath(int entryIndex);
  // What a compile error of entry e at `line` adds to name its file.
  std::u16string CompileErrorFile(int entryIndex, std::int32_t line);
  // Which entries have a source (compiled = false) or a compiled file (true) in the
  // configuration folder, by entry index (sheet count + 2 flags).
  std::vector<bool> PresenceMarks(bool compiled);
  // Writes entry e's compiled file to `path` whole; false when the folder refuses it.
  bool WriteCompiledFile(const std::u16string& path, int entryIndex, const std::vector<std::uint8_t>& executionCode,
                         const std::u16string& compiledText);
  // A new file in the task's private temporary folder; empty when none can be made.
  std::u16string MakeTemporaryCompiledFile();
  bool BindScriptRun();
  // Deletes the records of the compiled files written in this run (a temporary one with its
  // file) and the private folder.
  void DeleteCompiledFileRecords();
  // The highest worksheet number of the files "script*" + extension; numbers beyond the entry
  // tables are left out with a log line.
  int HighestSheetNumber(std::u16string_view extension);
  void RunTaskScriptsInTimeSlice();

  // Tells the engine to stop; any thread. Once done, no run reports to this task any more.
  void StopScriptEngine();
  // Makes the engine the one StopScriptEngine stops (null: none), on the task thread.
  void PublishEngine(std::uintptr_t engine);

  bool m_comInitialised = false;
  // The engine a stop from the task manager's thread ends, while the task thread runs it.
  std::mutex m_engineStopLock;
  std::uintptr_t m_engineToStop = 0;
  ScriptRunStopFn* m_engineStop = nullptr;
  bool m_engineStopping = false;
  std::unique_ptr<LoadedModule> m_compilerModule;
  ScriptCompileFn* m_scriptCompile = nullptr;
  std::unique_ptr<LoadedModule> m_runModule;
  ScriptRunFunctions m_run;
  std::filesystem::path m_privateFolder;
};

// Makes the task manager create this class for the script task and installs the script
// compiler and engine libraries, the data-protection library and the account functions of the
// expression language (start-up calls it).
void InstallScriptTask();

}  // namespace zorvik
