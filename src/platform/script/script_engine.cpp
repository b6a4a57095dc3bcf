/*
 * Exposes the script interpreter through C-style functions that are registered as exports of two
 * built-in modules. Compiling only checks a source and hands back its text with uniform line
 * breaks; running creates an engine, stores it in a process-wide table and gives the caller a
 * handle. Each later call turns the handle back into the engine, and an outdated handle finds
 * none. The order is create, set the callback, start, look up procedure ids, execute, destroy.
 * Run-time errors travel from the interpreter through its error handler to the caller's callback,
 * under a lock of the engine's own.
 */
#include "platform/script/script_engine.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/corelib/corelib_settings.h"
#include "platform/script/script_interpreter.h"
#include "platform/win/module_loader.h"
#include "util/diagnostic_log.h"
#include "util/wide_text.h"

namespace zorvik {

namespace {

constexpr std::u16string_view kLanguage = u"VBScript";
constexpr int kDefaultMaxStatements = 1000000;

// The null test must come first, as the comparison makes a view of the pointer.
bool IsOurLanguage(const char16_t* language) { return language != nullptr && EqualsNoCase(language, kLanguage); }

// Turns a CR LF pair or a lone CR into one line feed and keeps a lone LF, so "a\r\nb\rc" becomes
// "a\nb\nc" and the number of lines stays the same.
std::u16string NormalisedLines(std::u16string_view source) {
  std::u16string text;
  text.reserve(source.size());
  for (std::size_t i = 0; i < source.size(); ++i) {
    if (source[i] == u'\r') {
      text.push_back(u'\n');
      if (i + 1 < source.size() && source[i + 1] == u'\n') ++i;
    } else {
      text.push_back(source[i]);
    }
  }
  return text;
}

// Must stay at one address once created, because the interpreter's error handler keeps a raw
// pointer to it. The table therefore holds it by unique_ptr, and growing the table moves only the
// pointer.
struct Engine {
  std::unique_ptr<ScriptInterpreter> interpreter;
  // The callback may be cleared from another thread (a stop) while a run reports: the lock
  // makes the clearing wait for a report under way, so none reaches the context afterwards.
  std::mutex callbackLock;
  void* context = nullptr;
  ScriptErrorCallbackFn* callback = nullptr;
  // Set by the first ScriptRunStart; until then ScriptRunExecute refuses to run a procedure.
  bool started = false;
};

// Engines by handle: the low 32 bits index the table (from 1), the high bits are the slot's
// generation, so a destroyed handle never names a later engine.
class EngineTable {
 public:
  // Takes the first empty slot, whose generation Remove has already raised, and adds a slot only
  // when none is empty. The table never shrinks.
  ScriptEngineHandle Add(std::unique_ptr<Engine> engine) {
    std::lock_guard guard(m_lock);
    for (std::size_t i = 0; i < m_slots.size(); ++i) {
      if (m_slots[i].engine == nullptr) {
        m_slots[i].engine = std::move(engine);
        return HandleOf(i);
      }
    }
    m_slots.push_back(Slot{std::move(engine), 1});
    return HandleOf(m_slots.size() - 1);
  }
  // The lock is released on return, so the pointer is good only as long as no other thread
  // destroys the engine. Calls that may come from another thread during a run go through With
  // instead.
  Engine* Find(ScriptEngineHandle handle) {
    std::lock_guard guard(m_lock);
    Slot* slot = SlotOf(handle);
    return slot != nullptr ? slot->engine.get() : nullptr;
  }
  // Runs `use` on the engine while it cannot be destroyed; false for no engine.
  template <typename Use>
  bool With(ScriptEngineHandle handle, Use&& use) {
    // Held while `use` runs, so Remove has to wait. `use` must not call back into the table, since
    // this mutex is not recursive.
    std::lock_guard guard(m_lock);
    Slot* slot = SlotOf(handle);
    if (slot == nullptr) return false;
    use(*slot->engine);
    return true;
  }
  // Raises the generation so that the old handle stops matching, then hands the engine out. The
  // caller destroys it after the table lock is released.
  std::unique_ptr<Engine> Remove(ScriptEngineHandle handle) {
    std::lock_guard guard(m_lock);
    Slot* slot = SlotOf(handle);
    if (slot == nullptr) return nullptr;
    ++slot->generation;
    return std::move(slot->engine);
  }

 private:
  struct Slot {
    std::unique_ptr<Engine> engine;
    std::uint64_t generation = 1;
  };
  // Adding 1 to the index keeps the low half from being 0, so no handle is 0. The first engine
  // gets 0x100000001; when it is destroyed and its slot is used again, the next handle is
  // 0x200000001. The layout needs a 64-bit ScriptEngineHandle.
  ScriptEngineHandle HandleOf(std::size_t index) const {
    return static_cast<ScriptEngineHandle>((m_slots[index].generation << 32) | (index + 1));
  }
  // The caller must hold m_lock, and must not keep the pointer beyond it, because Add may move the
  // slots.
  Slot* SlotOf(ScriptEngineHandle handle) {
    const std::uint64_t index = (static_cast<std::uint64_t>(handle) & 0xFFFFFFFFu);
    if (index == 0 || index > m_slots.size()) return nullptr;
    Slot& slot = m_slots[index - 1];
    if (slot.engine == nullptr || slot.generation != (static_cast<std::uint64_t>(handle) >> 32)) return nullptr;
    return &slot;
  }
  std::mutex m_lock;
  std::vector<Slot> m_slots;
};

// A local static is built on first use, and the language makes that initialisation happen once
// even when several threads arrive together.
EngineTable& Engines() {
  static EngineTable table;
  return table;
}

void ReportToCallback(Engine& engine, const ScriptError& error) {
  // Held during the callback too, which is what makes a stop wait for it. The callback must
  // therefore not call ScriptRunSetCallback or ScriptRunStop for this engine, as both take the
  // same non-recursive lock.
  std::lock_guard guard(engine.callbackLock);
  if (engine.callback == nullptr) return;
  EXCEPINFO info;
  info.wCode = static_cast<std::uint16_t>(error.code);
  info.scode = static_cast<HRESULT>(error.code);
  // Both strings live only until the callback returns, so a callback that wants to keep them has
  // to copy them.
  info.bstrSource = SysAllocString(u"Zorvik script");
  info.bstrDescription = SysAllocString(std::u16string_view(error.description));
  engine.callback(engine.context, &info, nullptr, error.line);
  SysFreeString(info.bstrSource);
  SysFreeString(info.bstrDescription);
}

void ToVariant(const ScriptValue& value, VARIANT* result) {
  if (result == nullptr) return;
  // Releases what the caller's VARIANT held, so it must have been initialised before. Value types
  // without a case below leave it empty.
  VariantClear(result);
  switch (value.type) {
    case ScriptType::Integer:
      result->vt = VT_I4;
      result->lVal = value.integer;
      break;
    case ScriptType::Real:
      result->vt = VT_R8;
      result->dblVal = value.real;
      break;
    case ScriptType::Boolean:
      result->vt = VT_BOOL;
      result->boolVal = value.integer != 0 ? kVariantTrue : kVariantFalse;
      break;
    case ScriptType::Text:
      result->vt = VT_BSTR;
      // The caller owns this string and releases it with VariantClear.
      result->bstrVal = SysAllocString(std::u16string_view(value.Chars()));
      break;
    default: break;
  }
}

void WriteCompileError(const ScriptError& error, std::int32_t* errorCode, char16_t* errorText,
                       std::int32_t errorTextSize, std::int32_t* errorLine) {
  if (errorCode != nullptr) *errorCode = static_cast<std::int32_t>(error.code);
  if (errorLine != nullptr) *errorLine = error.line;
  if (errorText != nullptr && errorTextSize > 0) {
    // One character is kept back for the terminator: a buffer of 64 takes at most 63 characters.
    // The test for a size above 0 keeps the subtraction from going negative and turning into a
    // huge unsigned count.
    const std::size_t count = std::min(error.description.size(), static_cast<std::size_t>(errorTextSize - 1));
    std::memcpy(errorText, error.description.data(), count * sizeof(char16_t));
    errorText[count] = u'\0';
  }
}

std::int32_t ScriptCompile(void* /*reserved1*/, const char16_t* language, const char16_t* source, char16_t** compiled,
                           void* /*reserved2*/, std::int32_t globalProcedures, std::int32_t topLevel,
                           std::int32_t* errorCode, char16_t* errorText, std::int32_t errorTextSize,
                           std::int32_t* errorLine, void* /*reserved3*/, std::int32_t /*entryIndex*/,
                           void* /*reserved4*/) {
  if (compiled == nullptr) return 0;
  *compiled = nullptr;
  ScriptError error;
  if (!IsOurLanguage(language)) {
    error = {ScriptErrorCode::UnsupportedLanguage,
             u"The script language '" + std::u16string(language != nullptr ? language : u"") + u"' is not supported", 0};
    WriteCompileError(error, errorCode, errorText, errorTextSize, errorLine);
    return 0;
  }
  // Done before parsing, so the line numbers in errors fit the text that is returned.
  const std::u16string text = NormalisedLines(source != nullptr ? std::u16string_view(source) : std::u16string_view());
  // The interpreter serves only as a check here: it is never run and is dropped on return. What
  // the caller receives is the text.
  std::unique_ptr<ScriptInterpreter> interpreter = ScriptInterpreter::Create(
      text, topLevel != 0 ? ScriptUnit::Program : ScriptUnit::ProcedureBody, globalProcedures != 0, error);
  if (interpreter != nullptr) {
    // Checked only after a successful parse; of several unknown tags, the first in the list is
    // reported.
    const auto unknown = interpreter->UnknownLiteralTags();
    if (!unknown.empty()) {
      error = {ScriptErrorCode::UnknownTagName, u"Unknown tag '" + unknown.front().first + u"'", unknown.front().second};
      interpreter.reset();
    }
  }
  if (interpreter == nullptr) {
    WriteCompileError(error, errorCode, errorText, errorTextSize, errorLine);
    return 0;
  }
  auto* copy = static_cast<char16_t*>(std::malloc((text.size() + 1) * sizeof(char16_t)));
  if (copy == nullptr) return 0;
  std::memcpy(copy, text.c_str(), (text.size() + 1) * sizeof(char16_t));
  *compiled = copy;
  return 1;
}

ScriptEngineHandle ScriptRunCreate(const char16_t* language, const char16_t* source, void* /*reserved1*/,
                                   void* /*reserved2*/) {
  if (!IsOurLanguage(language) || source == nullptr) {
    LogLine(LogLevel::Error, u"Script engine: only the language 'VBScript' with a source text is run");
    return 0;
  }
  ScriptError error;
  auto engine = std::make_unique<Engine>();
  // The false leaves undeclared names to be resolved when their statement runs, instead of
  // refusing the source.
  engine->interpreter = ScriptInterpreter::Create(source, ScriptUnit::Program, false, error);
  if (engine->interpreter == nullptr) {
    LogLine(LogLevel::Error, FormatWide(u"Script engine: the source is refused: line %d: %s (%d)", error.line,
                                        error.description, static_cast<int>(error.code)));
    return 0;
  }
  const int limit = APGetInt(u"Script", u"MaxStatements", kDefaultMaxStatements);
  // A setting of zero or below falls back to the default rather than lifting the limit; the time
  // and memory settings work the same way.
  engine->interpreter->SetStatementLimit(static_cast<std::uint64_t>(limit > 0 ? limit : kDefaultMaxStatements));
  const int milliseconds =
      APGetInt(u"Script", u"MaxRunMilliseconds", static_cast<int>(kDefaultRunTimeLimit.count()));
  engine->interpreter->SetTimeLimit(milliseconds > 0 ? std::chrono::milliseconds(milliseconds) : kDefaultRunTimeLimit);
  const int megabytes = APGetInt(u"Script", u"MaxMemoryMegabytes", static_cast<int>(kDefaultMemoryLimit >> 20));
  // Widened to 64 bits before the shift, since 2048 megabytes would already overflow a 32-bit int.
  // 64 becomes 67108864 bytes.
  engine->interpreter->SetMemoryLimit(megabytes > 0 ? std::int64_t{megabytes} << 20 : kDefaultMemoryLimit);
  // The handler belongs to the interpreter and the interpreter to the engine, so the raw pointer
  // does not outlive what it names. Add moves only the owning pointer.
  Engine* raw = engine.get();
  engine->interpreter->SetErrorHandler([raw](const ScriptError& failure) { ReportToCallback(*raw, failure); });
  // Comes last, so a handle is given out only for an engine whose limits and handler are in place.
  return Engines().Add(std::move(engine));
}

// An unknown handle yields a null pointer, whose reset does nothing.
void ScriptRunDestroy(ScriptEngineHandle handle) { Engines().Remove(handle).reset(); }

void ScriptRunSetCallback(ScriptEngineHandle handle, void* context, ScriptErrorCallbackFn* callback) {
  Engines().With(handle, [&](Engine& engine) {
    // Context and callback change under one lock, so a report never pairs a new function with an
    // old context.
    std::lock_guard guard(engine.callbackLock);
    engine.context = context;
    engine.callback = callback;
  });
}

void ScriptRunStop(ScriptEngineHandle handle) {
  Engines().With(handle, [](Engine& engine) {
    // Requested before taking the callback lock, so the run is already told to stop while this
    // thread waits for a report under way. With keeps the engine alive throughout, and calls that
    // need the table wait as well.
    engine.interpreter->RequestStop();
    std::lock_guard guard(engine.callbackLock);
    engine.context = nullptr;
    engine.callback = nullptr;
  });
}

std::int32_t ScriptRunStart(ScriptEngineHandle handle, std::int32_t taskId, void* /*reserved1*/, void* /*reserved2*/) {
  Engine* engine = Engines().Find(handle);
  if (engine == nullptr) return 0;
  if (!engine->started) {
    // Set before running, so neither an error in the top-level code nor a nested call makes it run
    // again. The task id of later calls is ignored.
    engine->started = true;
    engine->interpreter->RunTopLevel(taskId);
  }
  return 1;
}

// Adds nothing despite its name: it looks up a procedure the source already defines. When it
// fails, *id keeps its value.
std::int32_t ScriptRunAddCode(ScriptEngineHandle handle, const char16_t* name, std::int32_t* id) {
  Engine* engine = Engines().Find(handle);
  if (engine == nullptr || name == nullptr || id == nullptr) return 0;
  const std::int32_t found = engine->interpreter->FindProcedure(name);
  if (found == 0) return 0;
  *id = found;
  return 1;
}

std::int32_t ScriptRunExecute(ScriptEngineHandle handle, std::int32_t id, void* /*reserved1*/, void* /*reserved2*/,
                              VARIANT* result) {
  Engine* engine = Engines().Find(handle);
  if (engine == nullptr || !engine->started) return 0;
  ScriptValue value;
  // On failure the caller's result is left as it was, because ToVariant is reached only after a
  // successful call.
  if (!engine->interpreter->Call(id, value)) return 0;
  ToVariant(value, result);
  return 1;
}

// Callers name the function type explicitly, so an export whose signature differs from the type
// callers bind with does not compile.
template <typename Function>
void* Entry(Function* function) {
  return reinterpret_cast<void*>(function);
}

}  // namespace

bool ScriptRunFunctions::Bind(const LoadedModule& module) {
  create = module.GetEntryAs<ScriptRunCreateFn>("ScriptRunCreate");
  destroy = module.GetEntryAs<ScriptRunDestroyFn>("ScriptRunDestroy");
  setCallback = module.GetEntryAs<ScriptRunSetCallbackFn>("ScriptRunSetCallback");
  start = module.GetEntryAs<ScriptRunStartFn>("ScriptRunStart");
  addCode = module.GetEntryAs<ScriptRunAddCodeFn>("ScriptRunAddCode");
  execute = module.GetEntryAs<ScriptRunExecuteFn>("ScriptRunExecute");
  stop = module.GetEntryAs<ScriptRunStopFn>("ScriptRunStop");
  // One missing entry discards them all, so a caller never holds a half-bound set.
  if (create != nullptr && destroy != nullptr && setCallback != nullptr && start != nullptr && addCode != nullptr &&
      execute != nullptr && stop != nullptr)
    return true;
  *this = {};
  return false;
}

// Bind looks the exports up by these strings, so a name changed here has to change there too, or
// Bind answers false.
void RegisterScriptModules() {
  RegisterBuiltinModule(kScriptCompilerModule, {{"ScriptCompile", Entry<ScriptCompileFn>(&ScriptCompile)}});
  RegisterBuiltinModule(kScriptRunModule, {
                                              {"ScriptRunCreate", Entry<ScriptRunCreateFn>(&ScriptRunCreate)},
                                              {"ScriptRunDestroy", Entry<ScriptRunDestroyFn>(&ScriptRunDestroy)},
                                              {"ScriptRunSetCallback", Entry<ScriptRunSetCallbackFn>(&ScriptRunSetCallback)},
                                              {"ScriptRunStart", Entry<ScriptRunStartFn>(&ScriptRunStart)},
                                              {"ScriptRunAddCode", Entry<ScriptRunAddCodeFn>(&ScriptRunAddCode)},
                                              {"ScriptRunExecute", Entry<ScriptRunExecuteFn>(&ScriptRunExecute)},
                                              {"ScriptRunStop", Entry<ScriptRunStopFn>(&ScriptRunStop)},
                                          });
}

}  // namespace zorvik
