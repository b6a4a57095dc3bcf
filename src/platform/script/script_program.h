// The parsed form of a script: statements and expressions with the line (from 1) each stands
// on, procedures, and the slots that name resolution gives every name.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/script/script_value.h"
#include "util/tag_address_key.h"

namespace zorvik {

// A name as the error messages quote it.
inline std::u16string Quoted(std::u16string_view name) { return u"'" + std::u16string(name) + u"'"; }

enum class ExprKind : std::uint8_t {
  Literal,
  Name,        // as parsed: a name with or without arguments, resolved into one of the kinds below
  Global,      // a variable or constant of the top level
  Local,       // a variable, parameter or function result of the running procedure
  Element,     // an array element: the variable (args[0] as Global or Local) and the index (args[1])
  Call,        // a Sub or Function of the program
  Builtin,     // a built-in function
  Tag,         // Tags(name)
  Invalid,     // a name nothing declares, or a use the name does not allow: `name` holds the
               // error's text, raised when it runs
  Unary,
  Binary,
};

struct Expr {
  ExprKind kind = ExprKind::Literal;
  ScriptOp op = ScriptOp::Add;
  bool hasParentheses = false;  // the name was followed by "(...)"
  std::int32_t line = 0;
  std::int32_t depth = 1;       // the height of the tree below, bounded by the parser
  std::int32_t index = -1;      // slot, procedure or built-in number
  ScriptValue literal;
  std::u16string name;
  std::vector<std::unique_ptr<Expr>> args;
  // Tags("literal"): the tag's key, resolved at its first run.
  mutable bool tagResolved = false;
  mutable TagAddressKey tagKey;
  ScriptErrorCode error = ScriptErrorCode::UndeclaredName;  // Invalid
  bool byValue = false;  // written in parentheses: passed as a copy even to a ByRef parameter
};

enum class StmtKind : std::uint8_t { Assign, Call, If, Select, For, Loop, Exit };
enum class ExitKind : std::uint8_t { None, Do, For, Procedure };

struct Stmt;
using Block = std::vector<std::unique_ptr<Stmt>>;

// A "Case" line: values, or ranges "a To b".
struct CaseItem {
  std::unique_ptr<Expr> low;
  std::unique_ptr<Expr> high;  // null unless a range
};
struct CaseClause {
  std::vector<CaseItem> items;  // empty for "Case Else"
  Block body;
};

struct Stmt {
  StmtKind kind = StmtKind::Call;
  std::int32_t line = 0;
  std::unique_ptr<Expr> target;     // Assign, For (the counter)
  std::unique_ptr<Expr> value;      // Assign, For (start), Select (the selector), Loop (condition)
  std::unique_ptr<Expr> limit;      // For
  std::unique_ptr<Expr> step;       // For (null: 1)
  std::vector<std::unique_ptr<Expr>> conditions;  // If, ElseIf
  std::vector<Block> blocks;        // If: one per condition, then Else when there is one
  std::vector<CaseClause> cases;    // Select
  Block body;                       // For, Loop
  bool until = false;               // Loop: Until instead of While
  bool testAtEnd = false;           // Loop: "Loop While|Until"
  ExitKind exit = ExitKind::None;   // Exit
};

struct Parameter {
  std::u16string name;
  bool byRef = true;
};

struct Procedure {
  std::u16string name;
  bool isFunction = false;
  std::int32_t line = 0;
  std::vector<Parameter> params;
  Block body;
  // After resolution: the local slots (0 the function result, then the parameters, then the
  // procedure's own variables) and the arrays made at each call.
  std::int32_t localCount = 0;
  std::vector<std::pair<std::int32_t, std::int32_t>> arrays;  // slot, upper bound
};

// A declared name ("Dim a, b(5)", "Const c = 1") as the parser records it.
struct Declaration {
  std::u16string name;
  std::int32_t line = 0;
  std::int32_t upperBound = -1;  // an array's upper bound, -1 for a plain variable
  bool constant = false;
  ScriptValue value;             // a constant's value
};

struct Program {
  bool optionExplicit = false;
  Block top;
  std::vector<Procedure> procedures;
  std::vector<Declaration> globals;   // every declaration of the top level, in order
  std::vector<std::vector<Declaration>> locals;  // per procedure
};

}  // namespace zorvik
