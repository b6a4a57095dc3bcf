/*
 * Turns script source into a tree whose names are resolved, and runs it by walking that tree.
 * Create parses the source, then a resolving pass rewrites name nodes in place into variable
 * slots, procedure indexes, built-ins or tags; a name that fits none of these fails Create when
 * names are checked, and otherwise becomes a node that raises its error when evaluated. Each run
 * sets up its limits, gets a fresh runner and ends in true, or in false with the error passed to
 * the handler if one is set. Globals live in the interpreter, not the runner, so a later Call sees
 * what RunTopLevel left in them. RunTopLevel also sets the writer task under which later calls
 * write tags.
 */
#include "platform/script/script_interpreter.h"

#include <algorithm>
#include <array>
#include <memory>
#include <new>

#include "platform/corelib/corelib_tags.h"
#include "platform/script/script_builtins.h"
#include "util/wide_text.h"

namespace zorvik {

// The running call's view of its variables, indexed by the slot numbers the Resolver gave out: 0
// is the result, then come the parameters, then the other locals. It owns nothing; the values
// belong to a CallLocals or, for ByRef arguments, to the caller.
struct ScriptInterpreter::Frame {
  ScriptValue** slots = nullptr;  // each the frame's own storage, or a ByRef argument's variable
};

namespace {

// Size, in char16_t units, of the buffer ReadTag hands to CVReadString.
constexpr int kTagTextChars = 4096;

// Calls `visit` for every expression a statement holds directly, and walks nested blocks.
template <typename Visit>
void VisitExpressions(Block& block, const Visit& visit) {
  for (std::unique_ptr<Stmt>& stmt : block) {
    // The flag passed along is true just for the target of an Assign or For, the expressions that
    // get written. The visitor receives the owning pointer, so it may rewrite the node in place.
    for (std::unique_ptr<Expr>* expr : {&stmt->target, &stmt->value, &stmt->limit, &stmt->step})
      if (*expr != nullptr) visit(*expr, (stmt->kind == StmtKind::Assign || stmt->kind == StmtKind::For) && expr == &stmt->target);
    for (std::unique_ptr<Expr>& condition : stmt->conditions) visit(condition, false);
    for (Block& nested : stmt->blocks) VisitExpressions(nested, visit);
    for (CaseClause& clause : stmt->cases) {
      for (CaseItem& item : clause.items) {
        visit(item.low, false);
        // A single-value case item has no upper end.
        if (item.high != nullptr) visit(item.high, false);
      }
      VisitExpressions(clause.body, visit);
    }
    VisitExpressions(stmt->body, visit);
  }
}

// Gives every name of a program its slot, procedure or built-in.
class Resolver {
 public:
  // Keeps references: the program is rewritten in place, and globals and constants grow as names
  // are found. Those two vectors run parallel, so an append to one needs an append to the other.
  Resolver(Program& program, std::vector<ScriptValue>& globals, std::vector<bool>& constants, bool checkNames)
      : m_program(program), m_globals(globals), m_constants(constants), m_checkNames(checkNames) {}

  // The order matters. Procedures and declared globals are entered first so that code can use them
  // before their text position. The top level is resolved before the procedure bodies, so a
  // variable it creates by mere use is already a global when the procedures are looked at; a name
  // first used inside a procedure becomes local to it.
  void Resolve() {
    // These indexes count from 0, unlike the ids of FindProcedure, which count from 1. A repeated
    // name keeps its first entry.
    for (std::size_t i = 0; i < m_program.procedures.size(); ++i)
      m_procedures.emplace(ToLowerWide(m_program.procedures[i].name), static_cast<std::int32_t>(i));
    for (const Declaration& declaration : m_program.globals) {
      const std::u16string key = ToLowerWide(declaration.name);
      if (m_procedures.count(key) != 0)
        throw ScriptRunError(ScriptErrorCode::NameDeclaredTwice, u"Name declared twice: " + Quoted(declaration.name),
                             declaration.line);
      m_globalSlots.emplace(key, static_cast<std::int32_t>(m_globals.size()));
      m_globals.push_back(declaration.constant ? declaration.value
                          : declaration.upperBound >= 0 ? ScriptValue::Array(declaration.upperBound)
                                                        : ScriptValue());
      m_constants.push_back(declaration.constant);
    }
    // With no current procedure, new names go to the globals.
    m_current = nullptr;
    VisitExpressions(m_program.top, [this](std::unique_ptr<Expr>& expr, bool target) { ResolveExpr(*expr, target); });
    for (std::size_t i = 0; i < m_program.procedures.size(); ++i) ResolveProcedure(m_program.procedures[i], i);
  }

 private:
  // Numbers the locals of one procedure. With two parameters, one declared variable and one
  // variable created by use, the slots are 1, 2, 3 and 4, and localCount is 5 because slot 0 holds
  // the result.
  void ResolveProcedure(Procedure& procedure, std::size_t index) {
    m_current = &procedure;
    m_localSlots.clear();
    std::int32_t next = 1;  // slot 0: the function's result
    // Parameter i must land in slot i + 1, since CallProcedure fills the slots by that rule.
    for (const Parameter& parameter : procedure.params) m_localSlots.emplace(ToLowerWide(parameter.name), next++);
    if (index < m_program.locals.size()) {
      for (const Declaration& declaration : m_program.locals[index]) {
        const std::u16string key = ToLowerWide(declaration.name);
        if (m_localSlots.count(key) != 0)
          throw ScriptRunError(ScriptErrorCode::NameDeclaredTwice, u"Name declared twice: " + Quoted(declaration.name),
                               declaration.line);
        if (declaration.constant) {
          // A local constant takes no slot: ResolveExpr puts its value into the tree as a literal.
          m_localConstants.emplace(key, declaration.value);
          continue;
        }
        // Only the slot and bound are noted here; CallProcedure makes a new array at every call.
        if (declaration.upperBound >= 0) procedure.arrays.emplace_back(next, declaration.upperBound);
        m_localSlots.emplace(key, next++);
      }
    }
    // The walk over the body may add implicit variables after the declared ones, so localCount can
    // be read only once it is done.
    m_nextLocal = next;
    VisitExpressions(procedure.body, [this](std::unique_ptr<Expr>& expr, bool target) { ResolveExpr(*expr, target); });
    procedure.localCount = m_nextLocal;
    m_localConstants.clear();
    m_current = nullptr;
  }

  // With name checking on, the error is thrown at once. Otherwise the node keeps the code and
  // text, the text taking the place of the name, and Eval throws them if the script ever gets
  // there; a faulty line in a branch that never runs does no harm. Callers build the text from the
  // old name before it is overwritten.
  void MakeInvalid(Expr& expr, ScriptErrorCode code, std::u16string text) {
    if (m_checkNames) throw ScriptRunError(code, text, expr.line);
    expr.kind = ExprKind::Invalid;
    expr.error = code;
    expr.name = std::move(text);
    expr.args.clear();
  }

  // A variable slot for the name, or false.
  bool FindVariable(const std::u16string& key, ExprKind& kind, std::int32_t& slot) const {
    if (m_current != nullptr) {
      const auto local = m_localSlots.find(key);
      if (local != m_localSlots.end()) {
        kind = ExprKind::Local;
        slot = local->second;
        return true;
      }
    }
    const auto global = m_globalSlots.find(key);
    if (global == m_globalSlots.end()) return false;
    kind = ExprKind::Global;
    slot = global->second;
    return true;
  }

  // Without Option Explicit a new name becomes a variable of the scope that uses it.
  bool DeclareImplicitly(const std::u16string& key, ExprKind& kind, std::int32_t& slot) {
    // Name checking refuses implicit variables even in a program without Option Explicit.
    if (m_program.optionExplicit || m_checkNames) return false;
    if (m_current != nullptr) {
      kind = ExprKind::Local;
      slot = m_nextLocal++;
      m_localSlots.emplace(key, slot);
    } else {
      kind = ExprKind::Global;
      slot = static_cast<std::int32_t>(m_globals.size());
      m_globalSlots.emplace(key, slot);
      m_globals.emplace_back();
      m_constants.push_back(false);
    }
    return true;
  }

  // Settles one name node by trying, in order: the function's own result, local constants, locals,
  // globals, procedures, Tags, built-ins, and last an implicit variable. The first match wins, so
  // a declared variable named like a built-in hides it. Moving a step changes which meaning a
  // script gets.
  void ResolveExpr(Expr& expr, bool target) {
    // Arguments are read even when the whole expression is written: in a(i) = 5, i is no target.
    for (std::unique_ptr<Expr>& argument : expr.args)
      if (argument != nullptr) ResolveExpr(*argument, false);
    if (expr.kind != ExprKind::Name) return;
    const std::u16string key = ToLowerWide(expr.name);
    // Inside a Function its own name without parentheses is its result.
    if (m_current != nullptr && m_current->isFunction && !expr.hasParentheses && key == ToLowerWide(m_current->name)) {
      // Slot 0 is what CallProcedure returns. With parentheses the name goes on to the lookups
      // below, where it can become a recursive call.
      expr.kind = ExprKind::Local;
      expr.index = 0;
      return;
    }
    if (const auto constant = m_localConstants.find(key); constant != m_localConstants.end()) {
      if (target || expr.hasParentheses)
        return MakeInvalid(expr, ScriptErrorCode::TypeMismatch, u"The constant " + Quoted(expr.name) + u" cannot change");
      // The value is copied into the node, so running code meets an ordinary literal.
      expr.kind = ExprKind::Literal;
      expr.literal = constant->second;
      return;
    }
    ExprKind kind = ExprKind::Global;
    std::int32_t slot = -1;
    if (FindVariable(key, kind, slot)) {
      if (kind == ExprKind::Global && m_constants[static_cast<std::size_t>(slot)] && (target || expr.hasParentheses))
        return MakeInvalid(expr, ScriptErrorCode::TypeMismatch, u"The constant " + Quoted(expr.name) + u" cannot change");
      return MakeVariable(expr, kind, slot);
    }
    if (const auto procedure = m_procedures.find(key); procedure != m_procedures.end()) {
      if (target) return MakeInvalid(expr, ScriptErrorCode::TypeMismatch, u"The procedure " + Quoted(expr.name) + u" cannot be assigned");
      // The number of arguments is checked at the call, by CallProcedure, not here.
      expr.kind = ExprKind::Call;
      expr.index = procedure->second;
      return;
    }
    if (key == u"tags") {
      if (expr.args.size() != 1)
        return MakeInvalid(expr, ScriptErrorCode::WrongArgumentCount, u"Wrong number of arguments: Tags takes the tag's name");
      // The tag's name stays as args[0]; TagKey looks it up at run time.
      expr.kind = ExprKind::Tag;
      return;
    }
    if (const int builtin = FindBuiltin(key); builtin >= 0) {
      if (target) return MakeInvalid(expr, ScriptErrorCode::TypeMismatch, u"The function " + Quoted(expr.name) + u" cannot be assigned");
      const BuiltinFunction& function = GetBuiltin(builtin);
      // Built-ins have a fixed range of argument counts, so a wrong count is known before the
      // script runs.
      const auto count = static_cast<int>(expr.args.size());
      if (count < function.minArgs || count > function.maxArgs)
        return MakeInvalid(expr, ScriptErrorCode::WrongArgumentCount,
                           u"Wrong number of arguments of " + std::u16string(function.name));
      expr.kind = ExprKind::Builtin;
      expr.index = builtin;
      return;
    }
    // An assignment such as x(1) = 5 to an unknown x creates x and makes an element access of it,
    // which then fails at run time because x holds no array.
    if (target && DeclareImplicitly(key, kind, slot)) return MakeVariable(expr, kind, slot);
    // Reading an unknown name without parentheses creates an empty variable; with parentheses it
    // might be a missing function, so it stays an undeclared name.
    if (!target && !expr.hasParentheses && DeclareImplicitly(key, kind, slot)) return MakeVariable(expr, kind, slot);
    MakeInvalid(expr, ScriptErrorCode::UndeclaredName, u"Undeclared name " + Quoted(expr.name));
  }

  // Without parentheses the node itself becomes the variable. With them it becomes an Element
  // whose args[0] is the variable and args[1] the index, the layout ElementOf depends on.
  void MakeVariable(Expr& expr, ExprKind kind, std::int32_t slot) {
    if (!expr.hasParentheses) {
      expr.kind = kind;
      expr.index = slot;
      return;
    }
    if (expr.args.size() != 1)
      return MakeInvalid(expr, ScriptErrorCode::IndexOutOfRange, Quoted(expr.name) + u" takes one index");
    auto variable = std::make_unique<Expr>();
    variable->kind = kind;
    variable->index = slot;
    variable->line = expr.line;
    variable->name = expr.name;
    expr.kind = ExprKind::Element;
    expr.args.insert(expr.args.begin(), std::move(variable));
  }

  // The program, m_globals and m_constants belong to the interpreter and outlast the Resolver; the
  // maps below serve only while names are resolved.
  Program& m_program;
  std::vector<ScriptValue>& m_globals;
  std::vector<bool>& m_constants;
  bool m_checkNames;
  std::unordered_map<std::u16string, std::int32_t> m_procedures;
  std::unordered_map<std::u16string, std::int32_t> m_globalSlots;
  // Refilled for each procedure, as is m_localConstants.
  std::unordered_map<std::u16string, std::int32_t> m_localSlots;
  std::unordered_map<std::u16string, ScriptValue> m_localConstants;
  // The procedure being resolved, or null at the top level; it decides the scope a new name goes
  // to.
  const Procedure* m_current = nullptr;
  std::int32_t m_nextLocal = 1;
};

// How Exit statements travel: Exec stops at the first result that is not Normal and hands it up.
// ExecFor takes ExitFor and ExecLoop takes ExitDo; each passes on what is not its own, so an Exit
// Do inside a For inside a Do leaves both loops.
enum class Flow : std::uint8_t { Normal, ExitDo, ExitFor, ExitProcedure };

// The local variables of one call, each slot pointing at its own. Most procedures have few: those
// live on the stack, and only as many are made as there are; more go to the heap.
class CallLocals {
 public:
  explicit CallLocals(std::size_t count) : m_count(count) {
    // The count includes slot 0, so a procedure with seven parameters and locals still fits on the
    // stack, and one with eight goes to the heap.
    if (count > kInline) {
      m_heap = std::make_unique<ScriptValue[]>(count);
      m_heapSlots = std::make_unique<ScriptValue*[]>(count);
      values = m_heap.get();
      slots = m_heapSlots.get();
    } else {
      values = std::launder(reinterpret_cast<ScriptValue*>(m_inline));
      // The inline room is raw bytes, so its values are constructed by hand, and destroyed by hand
      // below.
      std::uninitialized_value_construct_n(values, count);
      slots = m_inlineSlots;
    }
    // Each slot starts at its own value; CallProcedure redirects those of ByRef arguments
    // afterwards.
    for (std::size_t i = 0; i < count; ++i) slots[i] = &values[i];
  }
  ~CallLocals() {
    // Heap values are destroyed by their unique_ptr; destroying them here too would do it twice.
    if (m_heap == nullptr) std::destroy_n(values, m_count);
  }
  // The pointers may lead into this object's own bytes, so a copy would point into the original.
  CallLocals(const CallLocals&) = delete;
  CallLocals& operator=(const CallLocals&) = delete;

  ScriptValue* values;
  ScriptValue** slots;

 private:
  static constexpr std::size_t kInline = 8;
  std::size_t m_count;
  alignas(ScriptValue) unsigned char m_inline[kInline * sizeof(ScriptValue)];
  ScriptValue* m_inlineSlots[kInline];
  std::unique_ptr<ScriptValue[]> m_heap;
  std::unique_ptr<ScriptValue*[]> m_heapSlots;
};

}  // namespace

// Room for a value that an expression evaluates to, made only when it is needed: most
// operands are variables and literals, used in place.
class Temporary {
 public:
  Temporary() = default;
  Temporary(const Temporary&) = delete;
  Temporary& operator=(const Temporary&) = delete;
  ~Temporary() {
    // When evaluation throws, Made was never called and the room holds no value, so nothing may be
    // destroyed.
    if (m_made) Value().~ScriptValue();
  }
  // Where to make the value; Made once it is there.
  void* Room() { return m_bytes; }
  // To be called only after a value has been constructed in Room; from then on the destructor ends
  // its life.
  const ScriptValue& Made() {
    m_made = true;
    return Value();
  }

 private:
  ScriptValue& Value() { return *std::launder(reinterpret_cast<ScriptValue*>(m_bytes)); }
  alignas(ScriptValue) unsigned char m_bytes[sizeof(ScriptValue)];
  bool m_made = false;
};

// Runs statements and expressions of one interpreter; one per run.
class ScriptRunner {
 public:
  ScriptRunner(ScriptInterpreter& interpreter, const ScriptBudget& budget)
      : m_interpreter(interpreter), m_stackLimit(budget.stackLimit) {}

  // Runs without a frame, since top-level names resolve to globals. The returned flow is dropped,
  // so an Exit that reaches this level just ends the run.
  void RunTop() { Exec(m_interpreter.m_program.top); }

  // Ids count from 1. No arguments are passed, so a procedure with parameters fails the count
  // check in CallProcedure; ScriptInterpreter::Call turns those away beforehand.
  ScriptValue CallById(std::int32_t id) {
    const Procedure& procedure = m_interpreter.m_program.procedures[static_cast<std::size_t>(id - 1)];
    return CallProcedure(procedure, {}, procedure.line);
  }

 private:
  // Only for Local and Global nodes. A local goes through the frame's pointer, so a ByRef
  // parameter gives the caller's variable. The Resolver has made all global slots before a run
  // starts.
  ScriptValue& Slot(const Expr& expr) {
    if (expr.kind == ExprKind::Local) return *m_frame->slots[expr.index];
    return m_interpreter.m_globals[static_cast<std::size_t>(expr.index)];
  }

  // The value of a variable or literal in place, or the expression evaluated into `temporary`.
  // Inlined even unoptimised, so a nesting of expressions takes one frame per level: the
  // stack check sees every level, and tools that keep their own call stack see few frames.
  [[gnu::always_inline]] const ScriptValue& EvalRef(const Expr& expr, Temporary& temporary) {
    switch (expr.kind) {
      case ExprKind::Literal: return expr.literal;
      case ExprKind::Global:
      case ExprKind::Local: return Slot(expr);
      // The value is constructed directly in the caller's temporary, which must live as long as
      // the returned reference is used.
      default: new (temporary.Room()) ScriptValue(Eval(expr)); return temporary.Made();
    }
  }

  // As EvalRef, an array element in place too: for a value used before anything else runs,
  // which might assign the array.
  [[gnu::always_inline]] const ScriptValue& EvalRefLast(const Expr& expr, Temporary& temporary) {
    if (expr.kind == ExprKind::Element) return ElementOf(expr);
    return EvalRef(expr, temporary);
  }

  // Whether evaluating the expression can change no variable.
  static bool ChangesNothing(const Expr& expr) {
    return expr.kind == ExprKind::Literal || expr.kind == ExprKind::Global || expr.kind == ExprKind::Local;
  }

  // Returns the element in place. The reference holds only until the variable gets another array,
  // so it must be used before more script code runs.
  ScriptValue& ElementOf(const Expr& expr) {
    // The index first: its evaluation may assign the variable.
    Temporary temporary;
    const ScriptValue& indexValue = EvalRef(*expr.args[1], temporary);
    const std::int32_t index = indexValue.type == ScriptType::Integer ? indexValue.integer : ToInteger(indexValue);
    ScriptValue& array = Slot(*expr.args[0]);
    if (array.type != ScriptType::Array)
      throw ScriptRunError(ScriptErrorCode::TypeMismatch, u"Type mismatch: " + Quoted(expr.name) + u" is no array", expr.line);
    // Valid indexes run from 0 to size - 1: with four elements the upper bound is 3, and both -1
    // and 4 raise the error.
    if (index < 0 || static_cast<std::size_t>(index) >= array.array->size())
      throw ScriptRunError(ScriptErrorCode::IndexOutOfRange,
                           FormatWide(u"Index out of range: %s(%d), upper bound %d", expr.name, index,
                                      static_cast<int>(array.array->size()) - 1),
                           expr.line);
    return (*array.array)[static_cast<std::size_t>(index)];
  }

  // Finds the tag's key and keeps it in the node, so a tag named by a literal is looked up once
  // and reused by later runs. For a computed name the next evaluation of the same node overwrites
  // the key behind the returned reference.
  const TagAddressKey& TagKey(const Expr& expr) {
    if (expr.tagResolved) return expr.tagKey;
    const std::u16string name = ToText(Eval(*expr.args[0]));
    TagAddressKey key;
    // The error names the tag: the tags database need not log it as well.
    std::u16string unused;
    // Either a failed lookup or a negative type makes the tag unknown. The throw comes before
    // anything is stored, so the next evaluation tries again.
    if (DBGetVarExplained(key, name, unused) == 0 || CVTypeVar(key) < 0)
      throw ScriptRunError(ScriptErrorCode::UnknownTag, u"Unknown tag " + Quoted(name), expr.line);
    expr.tagKey = key;
    // A computed name is looked up at every run.
    expr.tagResolved = expr.args[0]->kind == ExprKind::Literal;
    return expr.tagKey;
  }

  // The tag's type decides the kind of value; a type outside the four listed gives a
  // default-constructed value.
  ScriptValue ReadTag(const Expr& expr) {
    const TagAddressKey& key = TagKey(expr);
    switch (static_cast<TagType>(CVTypeVar(key))) {
      case TagType::Boolean: return ScriptValue::Boolean(CVReadBool(key) != 0);
      case TagType::Integer: return ScriptValue::Integer(CVReadInt(key));
      case TagType::Real: {
        double value = 0;
        CVReadDouble(key, value);
        return ScriptValue::Real(value);
      }
      case TagType::String: {
        // The buffer starts as zeros and is cut at the first zero, so the result has the length of
        // the text, not of the buffer.
        std::u16string text(kTagTextChars, u'\0');
        CVReadString(key, text.data(), kTagTextChars);
        text.resize(std::char_traits<char16_t>::length(text.c_str()));
        return ScriptValue::Text(std::move(text));
      }
    }
    return {};
  }

  // The value's type, not the tag's, picks the write function. Booleans share the integer field,
  // as IsTrue also relies on, and so go out through the default case.
  void WriteTag(const Expr& expr, const ScriptValue& value) {
    const TagAddressKey& key = TagKey(expr);
    const int writer = m_interpreter.m_writerTask;
    int written = 0;
    switch (value.type) {
      case ScriptType::Real: written = CVWriteDouble(key, value.real, writer); break;
      case ScriptType::Text: written = CVWriteString(key, value.Chars(), writer); break;
      case ScriptType::Array:
        throw ScriptRunError(ScriptErrorCode::TypeMismatch, u"Type mismatch: an array cannot be written to a tag", expr.line);
      default: written = CVWriteInt(key, value.integer, writer); break;
    }
    // A result of 0 means the write failed, and the script stops with an error that names the tag.
    if (written == 0)
      throw ScriptRunError(ScriptErrorCode::TagWriteFailed, u"The tag " + Quoted(ToText(Eval(*expr.args[0]))) + u" was not written",
                           expr.line);
  }

  // The stack check of CheckScriptStack with the thread's limit kept at hand: it runs for
  // every statement and every expression evaluated.
  [[gnu::always_inline]] void CheckStack() const {
    // The stack grows towards lower addresses, so a frame below the limit means little room is
    // left. Being inlined, the check measures the frame of the function that uses it.
    if (static_cast<const char*>(__builtin_frame_address(0)) < m_stackLimit) CheckScriptStack();
  }

  // Evaluates to a value of its own, after a stack check at each level of nesting. Variables and
  // elements are handed out by value here; EvalRef and EvalRefLast avoid that where a reference
  // will do.
  ScriptValue Eval(const Expr& expr) {
    CheckStack();
    switch (expr.kind) {
      case ExprKind::Literal: return expr.literal;
      case ExprKind::Global:
      case ExprKind::Local: return Slot(expr);
      case ExprKind::Element: return ElementOf(expr);
      case ExprKind::Binary: {
        Temporary leftTemporary;
        Temporary rightTemporary;
        // A left element is used in place only if the right side is a plain variable or literal.
        // In a(1) + f(), f may replace the array and leave the reference dangling, so a(1) is
        // evaluated into the temporary first.
        const ScriptValue& left = ChangesNothing(*expr.args[1]) ? EvalRefLast(*expr.args[0], leftTemporary)
                                                                : EvalRef(*expr.args[0], leftTemporary);
        const ScriptValue& right = EvalRefLast(*expr.args[1], rightTemporary);
        if (left.type == ScriptType::Integer && right.type == ScriptType::Integer) {
          // The short way for two integers; when IntegerBinary returns false, the general
          // ApplyBinary decides.
          if (ScriptValue result; IntegerBinary(expr.op, left.integer, right.integer, result)) return result;
        }
        return ApplyBinary(expr.op, left, right);
      }
      case ExprKind::Unary: {
        Temporary temporary;
        return ApplyUnary(expr.op, EvalRef(*expr.args[0], temporary));
      }
      case ExprKind::Call: {
        const Procedure& procedure = m_interpreter.m_program.procedures[static_cast<std::size_t>(expr.index)];
        return CallProcedure(procedure, expr.args, expr.line);
      }
      case ExprKind::Builtin: {
        std::vector<ScriptValue> arguments;
        arguments.reserve(expr.args.size());
        // Arguments are evaluated from left to right, and the built-in gets values, never the
        // script's variables.
        for (const std::unique_ptr<Expr>& argument : expr.args) arguments.push_back(Eval(*argument));
        return GetBuiltin(expr.index).call(arguments);
      }
      case ExprKind::Tag: return ReadTag(expr);
      case ExprKind::Invalid:
      case ExprKind::Name: break;
    }
    // Reached for nodes made by MakeInvalid, whose name field holds the error text by now.
    throw ScriptRunError(expr.error, expr.name, expr.line);
  }

  // Runs one call: checks the argument count and depth, fills the slots, switches to the new
  // frame, runs the body and returns slot 0. Arguments must be evaluated before the switch, as
  // their locals are those of the caller.
  ScriptValue CallProcedure(const Procedure& procedure, const std::vector<std::unique_ptr<Expr>>& args, std::int32_t line) {
    if (args.size() != procedure.params.size())
      throw ScriptRunError(ScriptErrorCode::WrongArgumentCount,
                           FormatWide(u"Wrong number of arguments: %s takes %d", procedure.name,
                                      static_cast<int>(procedure.params.size())),
                           line);
    // The depth is checked before it is raised, so exactly kMaxCallDepth calls can be open at
    // once.
    if (m_depth >= kMaxCallDepth)
      throw ScriptRunError(ScriptErrorCode::CallTooDeep,
                           FormatWide(u"Calls nested too deeply: more than %d", kMaxCallDepth), line);
    CallLocals locals(static_cast<std::size_t>(procedure.localCount));
    ScriptValue* const storage = locals.values;
    ScriptInterpreter::Frame frame;
    frame.slots = locals.slots;
    for (std::size_t i = 0; i < args.size(); ++i) {
      const Expr& argument = *args[i];
      // Only a bare variable can be passed by reference. An element, a computed value or an
      // argument marked byValue is copied even for a ByRef parameter.
      const bool variable = (argument.kind == ExprKind::Global || argument.kind == ExprKind::Local) && !argument.byValue;
      if (procedure.params[i].byRef && variable) {
        // Slot already follows the caller's own ByRef pointers, so a variable handed down through
        // several calls is still reached in one step.
        frame.slots[i + 1] = &Slot(argument);
      } else {
        // Copy keeps the parameter's array apart from the caller's.
        storage[i + 1] = Eval(argument).Copy();
      }
    }
    for (const auto& [slot, upperBound] : procedure.arrays) storage[static_cast<std::size_t>(slot)] = ScriptValue::Array(upperBound);
    // Restores the caller's frame and depth on a throw as well as on a normal end. Without it
    // m_frame would point at a frame that is gone.
    struct Enter {
      ScriptRunner& runner;
      ScriptInterpreter::Frame* saved;
      ~Enter() {
        runner.m_frame = saved;
        --runner.m_depth;
      }
    } enter{*this, m_frame};
    m_frame = &frame;
    ++m_depth;
    // The flow is dropped, which is how Exit Function or Exit Sub ends here and does not reach the
    // caller's loops.
    Exec(procedure.body);
    // Taken out before the locals are destroyed; a result never assigned keeps its default value.
    return std::move(storage[0]);
  }

  // One statement more, before it runs. The statement limit falls on the statement that
  // passes it; the time and the stop flag are looked at when the countdown runs out, once per
  // kStatementsBetweenChecks statements (and where a large text or array is made).
  [[gnu::always_inline]] void Count(std::int32_t line) {
    if (m_left == 0) Checkpoint(line);
    --m_left;
  }

  // Grants the next batch of statements. Were the batch 1000 and the limit 2500, the grants would
  // be 1000, 1000 and 500, and statement 2501 would raise the error. As m_left starts at 0, the
  // first statement of a run already comes here.
  void Checkpoint(std::int32_t line) {
    try {
      CheckScriptRun();
    } catch (ScriptRunError& error) {
      error.error.line = line;
      throw;
    }
    const std::uint64_t limit = m_interpreter.m_statementLimit;
    // Must precede the subtraction below, which would wrap round if more had been granted than the
    // limit.
    if (m_granted >= limit)
      throw ScriptRunError(ScriptErrorCode::StatementLimit,
                           FormatWide(u"More statements than the limit of %d in one run", static_cast<long long>(limit)),
                           line);
    m_left = std::min(kStatementsBetweenChecks, limit - m_granted);
    m_granted += m_left;
  }

  Flow Exec(const Block& block) {
    for (const std::unique_ptr<Stmt>& stmt : block) {
      const Flow flow = ExecStatement(*stmt);
      if (flow != Flow::Normal) return flow;
    }
    return Flow::Normal;
  }

  Flow ExecStatement(const Stmt& stmt) {
    try {
      CheckStack();
      Count(stmt.line);
      return ExecKind(stmt);
    } catch (ScriptRunError& error) {
      if (error.error.line == 0) error.error.line = stmt.line;
      throw;
    }
  }

  // The value has been evaluated before the target is looked at, so an index or a computed tag
  // name sees the changes made by the right-hand side.
  void Assign(const Expr& target, ScriptValue value) {
    switch (target.kind) {
      case ExprKind::Global:
      case ExprKind::Local: {
        ScriptValue& slot = Slot(target);
        if (value.type == ScriptType::Array)
          slot = std::move(value).Copy();  // assigning an array copies it
        else
          slot = std::move(value);
        return;
      }
      case ExprKind::Element:
        if (value.type == ScriptType::Array)
          throw ScriptRunError(ScriptErrorCode::TypeMismatch, u"Type mismatch: an array element cannot hold an array", target.line);
        ElementOf(target) = std::move(value);
        return;
      case ExprKind::Tag: WriteTag(target, value); return;
      // A kind that evaluates without an error falls through to the type mismatch below.
      default: Eval(target);  // raises the error the target stands for
    }
    throw ScriptRunError(ScriptErrorCode::TypeMismatch, u"Type mismatch: " + Quoted(target.name) + u" cannot be assigned", target.line);
  }

  // Booleans and integers are tested directly, any nonzero value being true; other types go
  // through ToBoolean.
  bool IsTrue(const Expr& condition) {
    Temporary temporary;
    const ScriptValue& value = EvalRef(condition, temporary);
    if (value.type == ScriptType::Boolean || value.type == ScriptType::Integer) return value.integer != 0;
    return ToBoolean(value);
  }

  // The limit is included in both directions: counting down to 1, the pass with 1 still runs.
  bool LoopGoesOn(const ScriptValue& counter, const ScriptValue& limit, bool down) {
    if (counter.type == ScriptType::Integer && limit.type == ScriptType::Integer)
      return down ? counter.integer >= limit.integer : counter.integer <= limit.integer;
    return down ? ToReal(counter) >= ToReal(limit) : ToReal(counter) <= ToReal(limit);
  }

  // Start, limit and step are evaluated once, before the counter is assigned, so a body that
  // changes the limit's variable does not change the loop. For i = 1 To 3 runs with 1, 2 and 3 and
  // leaves i at 4. A step of 0 counts as upward.
  Flow ExecFor(const Stmt& stmt) {
    const ExprKind counterKind = stmt.target->kind;
    if (counterKind != ExprKind::Global && counterKind != ExprKind::Local) {
      // Raises the more telling error that the Resolver stored.
      if (counterKind == ExprKind::Invalid) Eval(*stmt.target);
      throw ScriptRunError(ScriptErrorCode::TypeMismatch, Quoted(stmt.target->name) + u" cannot count a loop", stmt.line);
    }
    ScriptValue start = ToNumber(Eval(*stmt.value));
    const ScriptValue limit = ToNumber(Eval(*stmt.limit));
    const ScriptValue step = stmt.step != nullptr ? ToNumber(Eval(*stmt.step)) : ScriptValue::Integer(1);
    const bool down = ToReal(step) < 0;
    Assign(*stmt.target, std::move(start));
    while (true) {
      // Read from the variable at each pass, because the body may assign the counter and even
      // change its type.
      ScriptValue& counter = Slot(*stmt.target);
      if (!LoopGoesOn(counter, limit, down)) return Flow::Normal;
      const Flow flow = Exec(stmt.body);
      if (flow == Flow::ExitFor) return Flow::Normal;
      if (flow != Flow::Normal) return flow;
      ScriptValue& after = Slot(*stmt.target);
      const bool counted = after.type == ScriptType::Integer && step.type == ScriptType::Integer &&
                           IntegerBinary(ScriptOp::Add, after.integer, step.integer, after);
      // Taken when either side is no integer or the integer addition was refused.
      if (!counted) after = ApplyBinary(ScriptOp::Add, after, step);
      Count(stmt.line);  // an empty body still counts, so no loop escapes the limit
    }
  }

  Flow ExecLoop(const Stmt& stmt) {
    // Tells whether to go round again. Until turns the test about: a true condition gives true !=
    // true, so the loop ends. Without a condition only an Exit, an error or the run's limits end
    // it.
    const auto holds = [&] {
      if (stmt.value == nullptr) return true;
      return IsTrue(*stmt.value) != stmt.until;
    };
    while (true) {
      if (!stmt.testAtEnd && !holds()) return Flow::Normal;
      const Flow flow = Exec(stmt.body);
      if (flow == Flow::ExitDo) return Flow::Normal;
      if (flow != Flow::Normal) return flow;
      if (stmt.testAtEnd && !holds()) return Flow::Normal;
      Count(stmt.line);
    }
  }

  // The selector is evaluated once. Clauses are tried in order, and case values after the first
  // match are never evaluated.
  Flow ExecSelect(const Stmt& stmt) {
    const ScriptValue selector = Eval(*stmt.value);
    for (const CaseClause& clause : stmt.cases) {
      // A clause without items is the Else and matches at once, so clauses placed after it are not
      // reached.
      bool match = clause.items.empty();
      for (const CaseItem& item : clause.items) {
        if (item.high == nullptr) {
          match = ToBoolean(ApplyBinary(ScriptOp::Equal, selector, Eval(*item.low)));
        } else {
          // Both ends belong to the range: for 2 To 5, a selector of 5 matches. The upper end is
          // evaluated only if the lower test passes.
          match = ToBoolean(ApplyBinary(ScriptOp::GreaterEqual, selector, Eval(*item.low))) &&
                  ToBoolean(ApplyBinary(ScriptOp::LessEqual, selector, Eval(*item.high)));
        }
        if (match) break;
      }
      if (match) return Exec(clause.body);
    }
    return Flow::Normal;
  }

  Flow ExecKind(const Stmt& stmt) {
    switch (stmt.kind) {
      case StmtKind::Assign: Assign(*stmt.target, Eval(*stmt.value)); return Flow::Normal;
      case StmtKind::Call: {
        const Expr& call = *stmt.value;
        // Invalid is let through so that Eval raises its stored error instead of the general one
        // below. A function's result is discarded.
        if (call.kind == ExprKind::Call || call.kind == ExprKind::Builtin || call.kind == ExprKind::Invalid) {
          Eval(call);
          return Flow::Normal;
        }
        throw ScriptRunError(ScriptErrorCode::TypeMismatch, Quoted(call.name) + u" is no procedure", stmt.line);
      }
      case StmtKind::If:
        for (std::size_t i = 0; i < stmt.conditions.size(); ++i)
          if (IsTrue(*stmt.conditions[i])) return Exec(stmt.blocks[i]);
        // Block i belongs to condition i, and one block more is the Else: with two conditions and
        // three blocks, blocks[2] runs when neither holds.
        if (stmt.blocks.size() > stmt.conditions.size()) return Exec(stmt.blocks.back());
        return Flow::Normal;
      case StmtKind::Select: return ExecSelect(stmt);
      case StmtKind::For: return ExecFor(stmt);
      case StmtKind::Loop: return ExecLoop(stmt);
      case StmtKind::Exit:
        return stmt.exit == ExitKind::Do ? Flow::ExitDo : stmt.exit == ExitKind::For ? Flow::ExitFor : Flow::ExitProcedure;
    }
    return Flow::Normal;
  }

  ScriptInterpreter& m_interpreter;
  const char* m_stackLimit;
  // Null at the top level; otherwise it points at a Frame on the C++ stack inside CallProcedure.
  ScriptInterpreter::Frame* m_frame = nullptr;
  int m_depth = 0;
  std::uint64_t m_left = 0;     // statements that may run before the next checkpoint
  std::uint64_t m_granted = 0;  // statements counted up to the next checkpoint in this run
};

// Returns null and fills the error when parsing or resolving fails. With checkNames, an undeclared
// or misused name is such a failure; without it, the script fails only on reaching that name.
std::unique_ptr<ScriptInterpreter> ScriptInterpreter::Create(std::u16string_view source, ScriptUnit unit, bool checkNames,
                                                             ScriptError& error) {
  std::unique_ptr<ScriptInterpreter> interpreter(new ScriptInterpreter());
  // The program's arrays and texts count against the memory limit like those of its runs.
  ScriptBudget budget;
  // The same memory account is handed to every run, so what the program holds from here on is
  // still counted then.
  budget.memory = interpreter->m_memory;
  budget.memory->SetLimit(kDefaultMemoryLimit);
  budget.stackLimit = ScriptStackLimit(kStackReserve);
  try {
    // Has to cover both steps below, as parsing and resolving already make texts and arrays.
    const ScriptRunScope scope(budget);
    interpreter->m_program = ParseScript(source, unit);
    Resolver(interpreter->m_program, interpreter->m_globals, interpreter->m_constants, checkNames).Resolve();
  } catch (const ScriptRunError& failure) {
    error = failure.error;
    return nullptr;
  }
  // Ids count from 1, which leaves 0 free for FindProcedure to mean not found.
  for (std::size_t i = 0; i < interpreter->m_program.procedures.size(); ++i)
    interpreter->m_procedureIds.emplace(ToLowerWide(interpreter->m_program.procedures[i].name), static_cast<std::int32_t>(i + 1));
  return interpreter;
}

ScriptInterpreter::~ScriptInterpreter() = default;

// The one way into running code: it sets the limits, runs the body inside their scope and turns
// script errors and lack of memory into false. Nothing is rolled back on failure, so globals and
// tags keep what the script had written.
bool ScriptInterpreter::Run(const std::function<void(const ScriptBudget&)>& body) {
  ScriptBudget budget;
  budget.timeLimit = m_timeLimit;
  // Without a positive time limit the deadline keeps its default.
  if (m_timeLimit.count() > 0) budget.deadline = std::chrono::steady_clock::now() + m_timeLimit;
  budget.stop = &m_stop;
  budget.memory = m_memory;
  budget.stackLimit = ScriptStackLimit(kStackReserve);
  try {
    const ScriptRunScope scope(budget);
    body(budget);
    return true;
  } catch (const ScriptRunError& failure) {
    if (m_errorHandler) m_errorHandler(failure.error);
  } catch (const std::bad_alloc&) {
    if (m_errorHandler) m_errorHandler(ScriptError{ScriptErrorCode::Overflow, u"Out of memory", 0});
  }
  return false;
}

bool ScriptInterpreter::RunTopLevel(int writerTask) {
  m_writerTask = writerTask;
  // A new runner for each run starts the statement count and call depth from zero.
  return Run([this](const ScriptBudget& budget) { ScriptRunner(*this, budget).RunTop(); });
}

// Ignores case, and gives 0 for an unknown name, which Call refuses.
std::int32_t ScriptInterpreter::FindProcedure(std::u16string_view name) const {
  const auto found = m_procedureIds.find(ToLowerWide(name));
  return found != m_procedureIds.end() ? found->second : 0;
}

// An id out of range or a procedure with parameters gives false without calling the error handler.
// The result is assigned only after the procedure has finished, so a failed call leaves it as it
// was.
bool ScriptInterpreter::Call(std::int32_t id, ScriptValue& result) {
  if (id < 1 || static_cast<std::size_t>(id) > m_program.procedures.size()) return false;
  if (!m_program.procedures[static_cast<std::size_t>(id - 1)].params.empty()) return false;
  return Run([&](const ScriptBudget& budget) { result = ScriptRunner(*this, budget).CallById(id); });
}

// Finds unknown tags without running the script, so code in branches that may never run is covered
// too. Computed names cannot be judged here and are skipped. A tag used twice is listed twice,
// each time with its line.
std::vector<std::pair<std::u16string, std::int32_t>> ScriptInterpreter::UnknownLiteralTags() {
  std::vector<std::pair<std::u16string, std::int32_t>> unknown;
  // A std::function, because the lambda has to call itself for nested arguments.
  const std::function<void(const Expr&)> walk = [&](const Expr& expr) {
    if (expr.kind == ExprKind::Tag && expr.args.size() == 1 && expr.args[0]->kind == ExprKind::Literal) {
      const std::u16string name = ToText(expr.args[0]->literal);
      TagAddressKey key;
      std::u16string unused;
      // The same test as in TagKey, so a tag listed here would also fail there; the key found is
      // not kept.
      if (DBGetVarExplained(key, name, unused) == 0 || CVTypeVar(key) < 0) unknown.emplace_back(name, expr.line);
    }
    for (const std::unique_ptr<Expr>& argument : expr.args)
      if (argument != nullptr) walk(*argument);
  };
  Program& program = m_program;
  VisitExpressions(program.top, [&](std::unique_ptr<Expr>& expr, bool) { walk(*expr); });
  for (Procedure& procedure : program.procedures)
    VisitExpressions(procedure.body, [&](std::unique_ptr<Expr>& expr, bool) { walk(*expr); });
  return unknown;
}

}  // namespace zorvik
