// The script compiler library "KelScriptCompiler.dll" and the script engine host
// "KelScriptRun.dll" as built-in modules over our interpreter (script_interpreter.h). Callers
// bind each export by name and call it through the types below.
//
// Contract of the compiler (ScriptCompile):
// - The language must be "VBScript" (case ignored); any other is a compile error.
// - `topLevel` nonzero: the source stands at the top level of the generated program and may
//   define Sub and Function; zero: it is the body of a procedure. `globalProcedures` nonzero:
//   the source is the whole top scope, so every name it uses must be declared in it.
// - Every literal Tags("name") must name an element of the loaded tags database; a computed
//   name is resolved when it runs.
// - On success (1) *compiled receives the compiled text, allocated with malloc (the caller
//   frees it with free): the source with every line break made a line feed, so each line keeps
//   its number. On failure (0) *compiled is null and the error's code, text (cut to
//   `errorTextSize` characters with its terminator) and line (from 1; 0 for the source as a
//   whole) are written to the outputs that are not null.
//
// Contract of the engine host (ScriptRun*):
// - A handle names one engine until ScriptRunDestroy; a handle never given or already
//   destroyed makes every call fail (0) and reach no memory. Handle 0 is never given.
// - ScriptRunCreate refuses (0, with a log line giving the line and text) a source that does
//   not parse; names that nothing declares are errors of the statements using them, at run.
// - ScriptRunStart runs the top-level code once (later calls run nothing) with the given task
//   id as the writer of the tags that scripts write; nonzero once the engine is started,
//   also when that code ended in an error.
// - ScriptRunAddCode gives procedure ids from 1; ScriptRunExecute with id 0 (or an unknown id)
//   runs nothing and answers 0. A run that ends in an error answers 0.
// - Each run executes at most [Script] MaxStatements statements of the project file (default
//   1000000), lasts at most [Script] MaxRunMilliseconds (default 10000), and nests at most
//   kMaxCallDepth calls; the engine's texts and arrays take at most [Script]
//   MaxMemoryMegabytes (default 64). The settings are read when the engine is created.
// - ScriptRunStop may be called from any thread while another runs the engine: the running
//   run ends within 1024 statements, later runs end at once, and the callback is cleared,
//   so that once ScriptRunStop returns no callback reaches the context any more.
// - Every run-time error reaches the callback, when one is set, on the calling thread, with
//   an EXCEPINFO whose wCode and scode hold the error code and whose bstrDescription holds its
//   text (both freed after the callback returns), and the line (from 1) of the source given
//   to ScriptRunCreate.
// - An engine is used by one thread at a time; different engines run side by side.
#pragma once

#include <cstdint>

#include "platform/com/bstr.h"
#include "platform/com/com_types.h"
#include "platform/com/variant.h"
#include "platform/win/module_loader.h"

namespace zorvik {

inline constexpr char16_t kScriptCompilerModule[] = u"KelScriptCompiler.dll";
inline constexpr char16_t kScriptRunModule[] = u"KelScriptRun.dll";

// Error information handed to the callback, as OLE Automation lays it out.
struct EXCEPINFO {
  std::uint16_t wCode = 0;
  std::uint16_t wReserved = 0;
  BSTR bstrSource = nullptr;
  BSTR bstrDescription = nullptr;
  BSTR bstrHelpFile = nullptr;
  std::uint32_t dwHelpContext = 0;
  void* pvReserved = nullptr;
  void* pfnDeferredFillIn = nullptr;
  HRESULT scode = 0;
};

using ScriptEngineHandle = std::uintptr_t;

using ScriptCompileFn = std::int32_t(void* reserved1, const char16_t* language, const char16_t* source,
                                     char16_t** compiled, void* reserved2, std::int32_t globalProcedures,
                                     std::int32_t topLevel, std::int32_t* errorCode, char16_t* errorText,
                                     std::int32_t errorTextSize, std::int32_t* errorLine, void* reserved3,
                                     std::int32_t entryIndex, void* reserved4);
using ScriptErrorCallbackFn = void(void* context, EXCEPINFO* info, void* unused, std::int32_t line);
using ScriptRunCreateFn = ScriptEngineHandle(const char16_t* language, const char16_t* source, void* reserved1,
                                             void* reserved2);
using ScriptRunDestroyFn = void(ScriptEngineHandle engine);
using ScriptRunSetCallbackFn = void(ScriptEngineHandle engine, void* context, ScriptErrorCallbackFn* callback);
using ScriptRunStartFn = std::int32_t(ScriptEngineHandle engine, std::int32_t taskId, void* reserved1,
                                      void* reserved2);
using ScriptRunAddCodeFn = std::int32_t(ScriptEngineHandle engine, const char16_t* name, std::int32_t* id);
using ScriptRunExecuteFn = std::int32_t(ScriptEngineHandle engine, std::int32_t id, void* reserved1, void* reserved2,
                                        VARIANT* result);
using ScriptRunStopFn = void(ScriptEngineHandle engine);

// The engine host's exports as a caller binds them from the loaded module.
struct ScriptRunFunctions {
  ScriptRunCreateFn* create = nullptr;
  ScriptRunDestroyFn* destroy = nullptr;
  ScriptRunSetCallbackFn* setCallback = nullptr;
  ScriptRunStartFn* start = nullptr;
  ScriptRunAddCodeFn* addCode = nullptr;
  ScriptRunExecuteFn* execute = nullptr;
  ScriptRunStopFn* stop = nullptr;

  // False, with every entry null, when the module lacks one of them.
  bool Bind(const LoadedModule& module);
};

// Installs (or installs again) both modules under their names.
void RegisterScriptModules();

}  // namespace zorvik
