// The expression engine against Lua 5.4 in the same binary: compiling a math row, and running
// a typical row (five tag reads, four operators, one tag write) against the same tags.
#include <benchmark/benchmark.h>

#include <lua.hpp>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/corelib/core_library.h"
#include "platform/corelib/corelib_tags.h"
#include "platform/expr/expression_engine.h"

namespace zorvik {
namespace {

constexpr const char16_t* kRow = u"(Tank1 + Tank2) * Tank3 - Tank4 / Tank5";
constexpr const char* kLuaRow = "set(out, (get(t1) + get(t2)) * get(t3) - get(t4) / get(t5))";

struct Setup {
  CoreLibrary library;
  std::vector<TagAddressKey> keys;  // Tank1..Tank5, then Out

  Setup() {
    library.LoadTagList(ParseTagList(u"Tank1 Real\nTank2 Real\nTank3 Integer\nTank4 Real\nTank5 Real\nOut Real\n"));
    for (const char16_t* name : {u"Tank1", u"Tank2", u"Tank3", u"Tank4", u"Tank5", u"Out"}) {
      TagAddressKey key;
      DBGetVar(key, name);
      keys.push_back(key);
    }
    for (int i = 0; i < 5; ++i) CVWriteDouble(keys[static_cast<std::size_t>(i)], 1.5 + i, -1);
  }
};

Setup& Shared() {
  static Setup setup;
  return setup;
}

void BM_ExpressionCompileRow(benchmark::State& state) {
  Shared();
  std::uint8_t buffer[8192];
  for (auto _ : state) benchmark::DoNotOptimize(MTCompile(kRow, buffer, sizeof buffer, 1));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ExpressionCompileRow);

// The math task's work for one row: run the compiled row, write the result by its type.
void BM_ExpressionRunRow(benchmark::State& state) {
  Setup& setup = Shared();
  std::uint8_t code[8192];
  MTCompile(kRow, code, sizeof code, 1);
  MathValue value;
  for (auto _ : state) {
    MTExecute(code, value, 0, 0, -1, nullptr);
    if (value.type == static_cast<std::int32_t>(TagType::Real))
      CVWriteDouble(setup.keys[5], value.value.real, -1);
    else
      CVWriteInt(setup.keys[5], MTGetInteger(value), -1);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ExpressionRunRow);

// --- Lua 5.4 with the same tags: get(key) and set(key, value) call the tags database. ---------
int LuaGet(lua_State* lua) {
  double value = 0;
  CVReadDouble(Shared().keys[static_cast<std::size_t>(lua_tointeger(lua, 1))], value);
  lua_pushnumber(lua, value);
  return 1;
}

int LuaSet(lua_State* lua) {
  CVWriteDouble(Shared().keys[static_cast<std::size_t>(lua_tointeger(lua, 1))], lua_tonumber(lua, 2), -1);
  return 0;
}

lua_State* NewLua() {
  lua_State* lua = luaL_newstate();
  lua_register(lua, "get", LuaGet);
  lua_register(lua, "set", LuaSet);
  const char* names[] = {"t1", "t2", "t3", "t4", "t5", "out"};
  for (int i = 0; i < 6; ++i) {
    lua_pushinteger(lua, i);
    lua_setglobal(lua, names[i]);
  }
  return lua;
}

void BM_LuaCompileRow(benchmark::State& state) {
  lua_State* lua = NewLua();
  for (auto _ : state) {
    benchmark::DoNotOptimize(luaL_loadstring(lua, kLuaRow));
    lua_pop(lua, 1);
  }
  lua_close(lua);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LuaCompileRow);

void BM_LuaRunRow(benchmark::State& state) {
  Shared();
  lua_State* lua = NewLua();
  luaL_loadstring(lua, kLuaRow);
  const int chunk = luaL_ref(lua, LUA_REGISTRYINDEX);
  for (auto _ : state) {
    lua_rawgeti(lua, LUA_REGISTRYINDEX, chunk);
    lua_pcall(lua, 0, 0, 0);
  }
  lua_close(lua);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LuaRunRow);

}  // namespace
}  // namespace zorvik
