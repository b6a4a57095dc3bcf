// The script interpreter against Lua 5.4 in the same binary: one task script's work (a loop
// with arithmetic, an If, a text join and a Function call, then a tag read and write), run
// whole per iteration, and loops over an array of 1000 elements (filled, then summed). Items
// are loop turns, so each figure reads as a ratio to its Lua twin. The interpreter runs with
// its default time and memory limits and a statement limit it never meets.
#include <benchmark/benchmark.h>

#include <lua.hpp>

#include <memory>

#include "platform/corelib/core_library.h"
#include "platform/corelib/corelib_tags.h"
#include "platform/corelib/tag_list.h"
#include "platform/script/script_interpreter.h"

namespace zorvik {
namespace {

constexpr int kTurns = 1000;

constexpr char16_t kScript[] =
    u"Function Scale(v)\n"
    u"  Scale = v * 2 + 1\n"
    u"End Function\n"
    u"Function Work()\n"
    u"  Dim i, total, text\n"
    u"  total = 0\n"
    u"  For i = 1 To 1000\n"
    u"    total = total + Scale(i) Mod 7\n"
    u"    If total > 100 Then\n"
    u"      total = total - 100\n"
    u"    End If\n"
    u"    text = \"n\" & (i Mod 10)\n"
    u"  Next\n"
    u"  Tags(\"Out\") = total + Tags(\"In\")\n"
    u"  Work = text\n"
    u"End Function\n";

constexpr char16_t kArrayScript[] =
    u"Dim a(999)\n"
    u"Sub Fill()\n"
    u"  Dim i\n"
    u"  For i = 0 To 999\n"
    u"    a(i) = i * 3\n"
    u"  Next\n"
    u"End Sub\n"
    u"Function Sum()\n"
    u"  Dim i, total\n"
    u"  total = 0\n"
    u"  For i = 0 To 999\n"
    u"    total = total + a(i)\n"
    u"  Next\n"
    u"  Sum = total\n"
    u"End Function\n";

constexpr char kLuaScript[] =
    "local function scale(v) return v * 2 + 1 end\n"
    "function work()\n"
    "  local total = 0\n"
    "  local text = ''\n"
    "  for i = 1, 1000 do\n"
    "    total = total + scale(i) % 7\n"
    "    if total > 100 then\n"
    "      total = total - 100\n"
    "    end\n"
    "    text = 'n' .. (i % 10)\n"
    "  end\n"
    "  set(total + get())\n"
    "  return text\n"
    "end\n";

constexpr char kLuaArrayScript[] =
    "local a = {}\n"
    "for i = 1, 1000 do a[i] = 0 end\n"
    "function fill()\n"
    "  for i = 1, 1000 do\n"
    "    a[i] = (i - 1) * 3\n"
    "  end\n"
    "end\n"
    "function sum()\n"
    "  local total = 0\n"
    "  for i = 1, 1000 do\n"
    "    total = total + a[i]\n"
    "  end\n"
    "  return total\n"
    "end\n";

struct Setup {
  CoreLibrary library;
  TagAddressKey in;
  TagAddressKey out;

  Setup() {
    library.LoadTagList(ParseTagList(u"In Integer\nOut Integer\n"));
    DBGetVar(in, u"In");
    DBGetVar(out, u"Out");
    CVWriteInt(in, 3, -1);
  }
};

Setup& Shared() {
  static Setup setup;
  return setup;
}

// An interpreter of `source` after its top level ran; null (the state skipped) when it fails.
std::unique_ptr<ScriptInterpreter> Started(benchmark::State& state, std::u16string_view source) {
  Shared();
  ScriptError error;
  std::unique_ptr<ScriptInterpreter> interpreter = ScriptInterpreter::Create(source, ScriptUnit::Program, false, error);
  if (interpreter == nullptr) {
    state.SkipWithError("the script does not parse");
    return nullptr;
  }
  interpreter->SetStatementLimit(1u << 30);
  if (!interpreter->RunTopLevel(-1)) {
    state.SkipWithError("the top level failed");
    return nullptr;
  }
  return interpreter;
}

// Runs procedure `name` once per iteration, after procedure `before` (when given) once.
void RunProcedure(benchmark::State& state, std::u16string_view source, std::u16string_view name,
                  std::u16string_view before = {}) {
  const std::unique_ptr<ScriptInterpreter> interpreter = Started(state, source);
  if (interpreter == nullptr) return;
  ScriptValue result;
  if (!before.empty() && !interpreter->Call(interpreter->FindProcedure(before), result)) {
    state.SkipWithError("the script failed");
    return;
  }
  const std::int32_t id = interpreter->FindProcedure(name);
  for (auto _ : state) {
    if (!interpreter->Call(id, result)) state.SkipWithError("the script failed");
    benchmark::DoNotOptimize(result);
  }
  state.SetItemsProcessed(state.iterations() * kTurns);
}

void BM_ScriptTaskScript(benchmark::State& state) { RunProcedure(state, kScript, u"Work"); }
BENCHMARK(BM_ScriptTaskScript);

void BM_ScriptArrayFill(benchmark::State& state) { RunProcedure(state, kArrayScript, u"Fill"); }
BENCHMARK(BM_ScriptArrayFill);

void BM_ScriptArraySum(benchmark::State& state) { RunProcedure(state, kArrayScript, u"Sum", u"Fill"); }
BENCHMARK(BM_ScriptArraySum);

// --- The floor: Lua 5.4 with the same tags, get() and set(v) calling the tags database. ------
int LuaGet(lua_State* lua) {
  lua_pushinteger(lua, CVReadInt(Shared().in));
  return 1;
}

int LuaSet(lua_State* lua) {
  CVWriteInt(Shared().out, static_cast<std::int32_t>(lua_tointeger(lua, 1)), -1);
  return 0;
}

void BM_LuaTaskScript(benchmark::State& state) {
  Shared();
  lua_State* lua = luaL_newstate();
  luaL_openlibs(lua);
  lua_register(lua, "get", LuaGet);
  lua_register(lua, "set", LuaSet);
  luaL_dostring(lua, kLuaScript);
  for (auto _ : state) {
    lua_getglobal(lua, "work");
    lua_pcall(lua, 0, 1, 0);
    lua_pop(lua, 1);
  }
  lua_close(lua);
  state.SetItemsProcessed(state.iterations() * kTurns);
}
BENCHMARK(BM_LuaTaskScript);

// Calls Lua function `name` of the array script once per iteration.
void RunLuaArray(benchmark::State& state, const char* name) {
  lua_State* lua = luaL_newstate();
  luaL_openlibs(lua);
  luaL_dostring(lua, kLuaArrayScript);
  lua_getglobal(lua, "fill");
  lua_pcall(lua, 0, 0, 0);
  for (auto _ : state) {
    lua_getglobal(lua, name);
    lua_pcall(lua, 0, 1, 0);
    lua_pop(lua, 1);
  }
  lua_close(lua);
  state.SetItemsProcessed(state.iterations() * kTurns);
}

void BM_LuaArrayFill(benchmark::State& state) { RunLuaArray(state, "fill"); }
BENCHMARK(BM_LuaArrayFill);

void BM_LuaArraySum(benchmark::State& state) { RunLuaArray(state, "sum"); }
BENCHMARK(BM_LuaArraySum);

}  // namespace
}  // namespace zorvik
