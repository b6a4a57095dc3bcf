// The interpreter of the script language: it resolves every name of a parsed program once,
// runs the top-level code, and calls the program's procedures by id.
//
// Contract:
// - Create parses and resolves; a program that does not parse is refused with its error. A
//   name that nothing declares is an error of the statement that uses it, raised when that
//   statement runs (the program is otherwise usable); with `checkNames` it refuses creation.
// - Every run (RunTopLevel, Call) executes at most StatementLimit statements and nests at most
//   kMaxCallDepth procedure calls; beyond either, and on any run-time error, the run ends with
//   a ScriptError (code, text, line from 1) handed to the error handler, and the interpreter
//   stays usable for the next run.
// - Tags("name") reads and writes the tags database by the name as the expression language
//   writes it; writes name the writer task given to RunTopLevel. A literal name is resolved
//   at its first run.
// - One interpreter runs on one thread at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/script/script_parser.h"

namespace zorvik {

inline constexpr int kMaxCallDepth = 200;
inline constexpr std::uint64_t kDefaultStatementLimit = 1000000;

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
  bool Run(const std::function<void()>& body);

  friend class ScriptRunner;
  Program m_program;
  std::vector<ScriptValue> m_globals;
  std::vector<bool> m_constants;  // by global slot
  std::unordered_map<std::u16string, std::int32_t> m_procedureIds;
  ErrorHandler m_errorHandler;
  std::uint64_t m_statementLimit = kDefaultStatementLimit;
  int m_writerTask = -1;
};

}  // namespace zorvik
