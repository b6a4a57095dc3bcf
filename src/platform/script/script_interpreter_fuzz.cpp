// Scripts come from project files made elsewhere: any text must parse and run to a result or
// to an error with its line, within the statement, time and memory limits, never crash, hang
// or run out of memory.
#include <cstdlib>

#include "platform/script/script_interpreter.h"
#include "testing/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zorvik::fuzz::SilenceLog();
  std::u16string source(data, data + size);  // one character a byte
  zorvik::ScriptError error;
  std::unique_ptr<zorvik::ScriptInterpreter> interpreter =
      zorvik::ScriptInterpreter::Create(source, zorvik::ScriptUnit::Program, false, error);
  if (interpreter == nullptr) {
    if (error.description.empty()) std::abort();
    return 0;
  }
  interpreter->SetStatementLimit(20000);
  interpreter->SetTimeLimit(std::chrono::milliseconds(200));
  interpreter->SetMemoryLimit(16 * 1024 * 1024);
  interpreter->SetErrorHandler([](const zorvik::ScriptError& failure) {
    if (failure.description.empty()) std::abort();
  });
  interpreter->RunTopLevel(-1);
  zorvik::ScriptValue result;
  for (std::int32_t id = 1; id <= 16; ++id) interpreter->Call(id, result);
  return 0;
}
