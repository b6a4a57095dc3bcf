// The script interpreter against Lua 5.4 in the same binary: one task script's work (a loop
// with arithmetic, an If, a text join and a Function call, then a tag read and write), run
// whole per iteration. Items are loop turns (about five statements each), so the two figures
// read as a ratio.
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

void BM_ScriptTaskScript(benchmark::State& state) {
  Shared();
  ScriptError error;
  std::unique_ptr<ScriptInterpreter> interpreter = ScriptInterpreter::Create(kScript, ScriptUnit::Program, false, error);
  if (interpreter == nullptr) {
    state.SkipWithError("the script does not parse");
    return;
  }
  interpreter->SetStatementLimit(1u << 30);
  interpreter->RunTopLevel(-1);
  const std::int32_t work = interpreter->FindProcedure(u"Work");
  ScriptValue result;
  for (auto _ : state) {
    if (!interpreter->Call(work, result)) state.SkipWithError("the script failed");
    benchmark::DoNotOptimize(result);
  }
  state.SetItemsProcessed(state.iterations() * kTurns);
}
BENCHMARK(BM_ScriptTaskScript);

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

}  // namespace
}  // namespace zorvik
