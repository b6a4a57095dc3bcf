// The interpreter of the script language: it resolves every name of a parsed program once,
// runs the top-level code, and calls the program's procedures by id.
//
// Contract:
// - Create parses and resolves; a program that does not parse is refused with its error. A
//   name that nothing declares is an error of the statement that uses it, raised when that
//   statement runs (the program is otherwise usable); with `checkNames` it refuses creation.
// - Every run (RunTopLevel, Call) executes at most StatementLimit statements, lasts at most
//   TimeLimit (looked at once per kStatementsBetweenChecks statements, where a large text or
//   array is made and inside long built-ins), nests at most kMaxCallDepth procedure calls
//   and no deeper than the thread's stack allows, and the texts and arrays of the
//   interpreter stay within MemoryLimit bytes; beyond any of them, and on
//   any run-time error, the run ends with a ScriptError (code, text, line from 1) handed to
//   the error handler, and the interpreter stays usable for the next run.
// - RequestStop, from any thread, ends the running run where its time is next looked at
//   (within kStatementsBetweenChecks statements) and every later run at once (Stopped).
// - Tags("name") reads and writes the tags database by the name as the expression language
//   writes it; writes name the writer task given to RunTopLevel. A literal name is resolved
//   at its first run.
// - One interpreter runs on one thread at a time.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/script/script_budget.h"
#include "platform/script/script_parser.h"

namespace zorvik {

inline constexpr int kMaxCallDepth = 200;
inline constexpr std::uint64_t kDefaultStatementLimit = 1000000;
// How often a run looks at its clock, its stop flag and its statement count.
inline constexpr std::uint64_t kStatementsBetweenChecks = 1024;
inline constexpr std::chrono::milliseconds kDefaultRunTimeLimit{10000};
inline constexpr std::int64_t kDefaultMemoryLimit = 64 * 1024 * 1024;
// The stack a run leaves free for the built-ins between two checks and for reporting its error.
inline constexpr std::size_t kStackReserve = 256 * 1024;

class ScriptInterpreter {
 public:
  using ErrorHandler = std::function<void(const ScriptError&)>;

  // Null with `error` filled when the source does not parse or (with `checkNames`) names
  // something undeclared.
  static std::unique_ptr<ScriptInterpreter> Create(std::u16string_view source, ScriptUnit unit, bool checkNames,
                                                   ScriptError& error);
  ~ScriptInterpreter();

  void SetErrorHandler(ErrorHandler handler) { m_errorHandler = std::move(handler); }
  void SetStatementLimit(std::uint64_t limit) { m_statementLimit = limit; }
  // 0: no limit.
  void SetTimeLimit(std::chrono::milliseconds limit) { m_timeLimit = limit; }
  void SetMemoryLimit(std::int64_t bytes) { m_memory->SetLimit(bytes); }
  std::int64_t MemoryUsed() const { return m_memory->Used(); }
  void RequestStop() { m_stop.store(true); }

  // Runs the top-level statements; false after an error (already handed to the handler).
  bool RunTopLevel(int writerTask);
  // The id (from 1) of the Sub or Function of that name, 0 when there is none.
  std::int32_t FindProcedure(std::u16string_view name) const;
  // Calls procedure `id` without arguments. False for an unknown id (0 included) or a
  // procedure that wants arguments (nothing runs), and after an error.
  bool Call(std::int32_t id, ScriptValue& result);

  // The literal tag names of Tags("...") that name no tag, with their lines.
  std::vector<std::pair<std::u16string, std::int32_t>> UnknownLiteralTags();

  struct Frame;

 private:
  ScriptInterpreter() = default;
  bool Run(const std::function<void(const ScriptBudget&)>& body);

  friend class ScriptRunner;
  Program m_program;
  std::vector<ScriptValue> m_globals;
  std::vector<bool> m_constants;  // by global slot
  std::unordered_map<std::u16string, std::int32_t> m_procedureIds;
  ErrorHandler m_errorHandler;
  std::uint64_t m_statementLimit = kDefaultStatementLimit;
  std::chrono::milliseconds m_timeLimit = kDefaultRunTimeLimit;
  // Shared with the storage it counts, which may outlive the interpreter.
  std::shared_ptr<ScriptMemory> m_memory = std::make_shared<ScriptMemory>();
  std::atomic<bool> m_stop{false};
  int m_writerTask = -1;
};

}  // namespace zorvik
