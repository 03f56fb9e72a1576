// Lua values to JSON and back: arrays against objects, keys, numbers, vec3, depth and holes.
#include <gtest/gtest.h>

#include "script/Sol.h"

#include "script/LuaBindings.h"
#include "script/LuaJson.h"

namespace qv {
namespace {

// Checks the conversion in both directions against a real Lua state. Going out, an expression runs
// as Lua source and its value passes through LuaToJson, mostly compared as dumped text. Coming
// back, parsed JSON passes through JsonToLua into the global `v`, and a Lua condition judges it.
// The fixture registers vec3 first because expressions name it, and gtest builds a new fixture, so
// a new state, for each test.
class LuaJsonTest : public ::testing::Test {
 protected:
  LuaJsonTest() {
    OpenLibraries(lua);
    BindVec3(lua);
  }
  // The dumped text lists object keys in sorted order, whatever order Lua walks the table in, so
  // the expected strings can be fixed. A script error throws out of safe_script and fails the
  // test.
  std::string Dump(const std::string& expression) {
    sol::object value = lua.safe_script("return " + expression);
    return LuaToJson(value).dump();
  }
  sol::state lua;
};

// A table counts as an array only when its length matches its number of pairs: `{1, 2, x = 3}` has
// length 2 but three pairs, so it becomes an object with the keys "1", "2" and "x". Whole floats
// below 9e15 are written as integers, which is why 3.0 gives 3 and -0.0 gives 0.
TEST_F(LuaJsonTest, LuaToJsonTable) {
  struct Row {
    const char* lua;
    const char* json;
  } rows[] = {
      {"{1, 2, 3}", "[1,2,3]"},
      {"{}", "{}"},
      {"{1, 2, x = 3}", R"({"1":1,"2":2,"x":3})"},
      {"{[1] = 'a', [3] = 'c'}", R"({"1":"a","3":"c"})"},
      {"{x = 1, y = 2, z = 3}", R"({"x":1,"y":2,"z":3})"},
      {"vec3(0.1, 0, 0)", R"({"x":0.10000000149011612,"y":0.0,"z":0.0})"},
      {"3.0", "3"},
      {"2.5", "2.5"},
      {"1e16", "1e+16"},
      {"9e15 - 1", "8999999999999999"},
      {"9007199254740993", "9.007199254740992e+15"},  // an integer at or above 9e15 becomes a double
      {"-0.0", "0"},
      {"{f = print, e = setmetatable({}, {}), ok = true, s = 'a\\0b'}",
       R"({"e":{},"f":null,"ok":true,"s":"a\u0000b"})"},
      {"{print, 2}", "[null,2]"},
      {"setmetatable({}, {__len = function() return 2 end, __index = function(_, i) return i * 10 end})", "{}"},
      {"{[-4] = 'n'}", R"({"-4":"n"})"},
      {"nil", "null"},
  };
  for (const auto& row : rows) EXPECT_EQ(Dump(row.lua), row.json) << row.lua;
}

TEST_F(LuaJsonTest, DepthLimitAndRefusedKeys) {
  // 33 nested tables: the innermost value sits at depth 33 and becomes null.
  std::string deep = "1";
  for (int i = 0; i < 33; ++i) deep = "{" + deep + "}";
  std::string expected = "null";
  for (int i = 0; i < 33; ++i) expected = "[" + expected + "]";
  EXPECT_EQ(Dump(deep), expected);
  // One level less is the deepest nesting that keeps its value, so the two cases together fix the
  // limit at exactly 32.
  std::string depth32 = "1", expected32 = "1";
  for (int i = 0; i < 32; ++i) depth32 = "{" + depth32 + "}", expected32 = "[" + expected32 + "]";
  EXPECT_EQ(Dump(depth32), expected32);

  for (const char* bad :
       {"{[true] = 1}", "{[1.5] = 1}", "{[{}] = 1}", "setmetatable({}, {__len = function() return 'x' end})"}) {
    sol::object value = lua.safe_script(std::string("return ") + bad);
    // The top is read while `value` is already held, so an equal top after the throw shows that
    // keys and values pushed during the walk were popped again.
    const int top = lua_gettop(lua.lua_state());
    EXPECT_THROW(LuaToJson(value), std::exception) << bad;
    EXPECT_EQ(lua_gettop(lua.lua_state()), top) << bad;
  }
}

TEST_F(LuaJsonTest, SelfReferencesAreCutAndHugeGraphsRefused) {
  struct Row {
    const char* lua;
    const char* json;
  } rows[] = {
      {"(function() local t = {n = 1} t.a = t t.b = t return t end)()", R"({"a":null,"b":null,"n":1})"},
      // Shared but not cyclic: the same table twice is converted twice.
      {"(function() local s = {1} return {s, s} end)()", "[[1],[1]]"},
      {"(function() local a, b = {}, {} a.b = b b.a = a return a end)()", R"({"b":{"a":null}})"},
      {"{[1] = 1, [3] = 3}", R"({"1":1,"3":3})"},
      {"{[2^60] = 1}", R"({"1152921504606846976":1})"},
      {"{0/0, 1/0, -1/0}", "[null,null,null]"},  // never a bare NaN or Infinity token
  };
  for (const auto& row : rows) EXPECT_EQ(Dump(row.lua), row.json) << row.lua;

  // Without cycles, tables naming one table twice at every level unfold into 2^32 values.
  sol::object doubling = lua.safe_script("local t = {} for i = 1, 32 do t = {t, t} end return t");
  // A try block instead of EXPECT_THROW, because the message matters too. The nesting stays within
  // the 32 levels accepted above, so the depth limit alone would not stop this value.
  try {
    LuaToJson(doubling);
    ADD_FAILURE() << "no error";
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "value too large for JSON");
  }
  // A script calling a converting function gets it as a Lua error, the stack as it was.
  lua.set_function("convert", [](sol::object v) { return LuaToJson(v).dump(); });
  auto result =
      lua.safe_script("local t = {} for i = 1, 32 do t = {t, t} end return convert(t)", sol::script_pass_on_error);
  ASSERT_FALSE(result.valid());
  EXPECT_NE(std::string(result.get<sol::error>().what()).find("value too large for JSON"), std::string::npos);
  // One pair and a length of 1: an array whose element 1 comes from a raising __index.
  auto raising = lua.safe_script(
      "return convert(setmetatable({x = 1}, {__len = function() return 1 end, __index = function() error('no index') "
      "end}))",
      sol::script_pass_on_error);
  ASSERT_FALSE(raising.valid());
  EXPECT_NE(std::string(raising.get<sol::error>().what()).find("no index"), std::string::npos);
}

TEST_F(LuaJsonTest, JsonToLuaKinds) {
  // Also gives false when the check itself raises, so indexing a `v` of the wrong kind fails the
  // expectation instead of throwing.
  auto Back = [&](const char* json, const char* check) {
    lua["v"] = JsonToLua(nlohmann::json::parse(json), lua);
    auto result = lua.safe_script(std::string("return ") + check, sol::script_pass_on_error);
    return result.valid() && result.get<bool>();
  };
  // Only an object with exactly x, y and z, all of them numbers, becomes a vec3. A fourth key or a
  // text y leaves a plain table.
  EXPECT_TRUE(Back(R"({"x":1,"y":2,"z":3})", "getmetatable(v) ~= nil and v == vec3(1, 2, 3)"));
  EXPECT_TRUE(Back(R"({"x":1,"y":2,"z":3,"w":4})", "type(v) == 'table' and v.w == 4"));
  EXPECT_TRUE(Back(R"({"x":1,"y":"2","z":3})", "type(v) == 'table'"));
  EXPECT_TRUE(Back(R"({"1":"a","3":"c"})", "v['1'] == 'a' and v[1] == nil and v['3'] == 'c'"));
  EXPECT_TRUE(Back("[1, null, 3]", "v[1] == 1 and v[2] == nil and v[3] == 3"));
  EXPECT_TRUE(Back(R"({"a":null,"b":false})", "next(v) == 'b' and next(v, 'b') == nil and v.b == false"));
  // The largest unsigned 64-bit number does not fit Lua's signed integer; the same bits read as
  // -1.
  EXPECT_TRUE(Back("18446744073709551615", "v == -1 and math.type(v) == 'integer'"));
  EXPECT_TRUE(Back("2.0", "math.type(v) == 'float'"));
  EXPECT_TRUE(Back("7", "math.type(v) == 'integer'"));
  EXPECT_TRUE(Back("null", "v == nil"));
}

TEST_F(LuaJsonTest, RoundTripKeepsTheValue) {
  sol::object value =
      lua.safe_script("return {name = 'Ana', coins = 12, pos = vec3(1, 2, 3), items = {'key', 'map'}, flags = {}}");
  const nlohmann::json once = LuaToJson(value);
  // The comparison is made on JSON because two Lua tables are equal only when they are the same
  // table.
  EXPECT_EQ(LuaToJson(JsonToLua(once, lua)), once);
}

}  // namespace
}  // namespace qv
