// vec3 construction, arithmetic, edge values and refusals, driven through Lua.
#include <gtest/gtest.h>

#include <cmath>
#include <glm/vec3.hpp>
#include "script/Sol.h"

#include "script/LuaBindings.h"

namespace qv {
namespace {

// Evaluates Lua snippets on a bare state that has only the opened libraries and the vec3 binding,
// and compares the results in C++. Vec and Value put `return` in front of a single expression,
// while Fails runs a whole chunk, so refusal cases write their own statements. They all pass
// script_pass_on_error, which hands a Lua error back as an invalid result instead of throwing.
// Each test has its own state, so globals do not carry over.
class LuaVec3Test : public ::testing::Test {
 protected:
  LuaVec3Test() {
    OpenLibraries(lua);
    BindVec3(lua);
  }
  /// Runs `return <expression>` and gives the vec3 it returns.
  glm::vec3 Vec(const std::string& expression) {
    auto result = lua.safe_script("return " + expression, sol::script_pass_on_error);
    // The streamed text is evaluated only when the check fails, so the error is never read from a
    // good result.
    EXPECT_TRUE(result.valid()) << expression << ": " << result.get<sol::error>().what();
    // The fallback matches no expected row, so a failed expression cannot pass the comparisons
    // that follow.
    return result.valid() ? result.get<glm::vec3>() : glm::vec3(-999.0f);
  }
  // A chunk that does not compile counts as failing too, so a snippet must be valid Lua for its
  // refusal to mean anything.
  bool Fails(const std::string& code) { return !lua.safe_script(code, sol::script_pass_on_error).valid(); }
  template <typename T>
  T Value(const std::string& expression) {
    auto result = lua.safe_script("return " + expression, sol::script_pass_on_error);
    EXPECT_TRUE(result.valid()) << expression;
    return result.get<T>();
  }
  sol::state lua;
};

TEST_F(LuaVec3Test, ResultsTable) {
  // Products work per component. normalized() returns a vector as short as 1e-9 unchanged instead
  // of dividing by its length, and lerp extrapolates: 1.5 of the way from 0 to 10 is 15.
  struct Row {
    const char* expression;
    glm::vec3 expected;
  } rows[] = {
      {"vec3()", {0, 0, 0}},
      {"vec3.new()", {0, 0, 0}},
      {"vec3:new()", {0, 0, 0}},
      {"vec3(2)", {2, 2, 2}},
      {"vec3(1, 2, 3)", {1, 2, 3}},
      {"vec3(1, 2, 3) + vec3(10, 20, 30)", {11, 22, 33}},
      {"vec3(1, 2, 3) - vec3(3, 2, 1)", {-2, 0, 2}},
      {"vec3(1, 2, 3) * 2", {2, 4, 6}},
      {"2 * vec3(1, 2, 3)", {2, 4, 6}},
      {"vec3(1, 2, 3) * vec3(2, 2, 2)", {2, 4, 6}},
      {"vec3(2, 4, 6) / 2", {1, 2, 3}},
      {"-vec3(1, -2, 3)", {-1, 2, -3}},
      {"vec3(3, 4, 0):normalized()", {0.6f, 0.8f, 0}},
      {"vec3(0, 0, 0):normalized()", {0, 0, 0}},
      {"vec3(0, 0, 1e-9):normalized()", {0, 0, 1e-9f}},
      {"vec3(1, 0, 0):cross(vec3(0, 1, 0))", {0, 0, 1}},
      {"vec3.cross(vec3(0, 1, 0), vec3(1, 0, 0))", {0, 0, -1}},
      {"vec3(0, 0, 0):lerp(vec3(10, 0, 0), 1.5)", {15, 0, 0}},
      {"vec3(0, 0, 0):lerp(vec3(10, 0, 0), -0.5)", {-5, 0, 0}},
  };
  for (const auto& row : rows) {
    const glm::vec3 v = Vec(row.expression);
    EXPECT_FLOAT_EQ(v.x, row.expected.x) << row.expression;
    EXPECT_FLOAT_EQ(v.y, row.expected.y) << row.expression;
    EXPECT_FLOAT_EQ(v.z, row.expected.z) << row.expression;
  }
  // The lengths come out whole: 3, 4, 0 gives 5, and so does the difference 3, 4, 0 in the
  // distance; the dot product is 4 + 10 + 18 = 32.
  EXPECT_FLOAT_EQ(Value<float>("vec3(3, 4, 0):length()"), 5.0f);
  EXPECT_FLOAT_EQ(Value<float>("vec3(1, 2, 3):dot(vec3(4, 5, 6))"), 32.0f);
  EXPECT_FLOAT_EQ(Value<float>("vec3(1, 1, 1):distance(vec3(4, 5, 1))"), 5.0f);
}

TEST_F(LuaVec3Test, RefusesWrongCountsAndKinds) {
  // Only a scale factor may stand on the left of a vector, and only a number may divide one.
  // Numeric strings are refused although plain Lua arithmetic would convert them, and a table with
  // x, y and z does not stand in for a vec3.
  const char* refused[] = {
      "return vec3(1, 2)",
      "return vec3(1, 2, 3, 4)",
      "return vec3('1', 2, 3)",
      "return vec3('2')",
      "return vec3(true)",
      "return vec3.new(1)",
      "return vec3(1, 2, 3) + 1",
      "return 1 + vec3(1, 2, 3)",
      "return 2 / vec3(1, 2, 3)",
      "return vec3(1, 2, 3) / vec3(1, 1, 1)",
      "return vec3(1, 2, 3) * 'x'",
      "local v = vec3() v.x = 'a'",
      "local v = vec3() v.y = nil",
      "return vec3(1, 2, 3):dot(5)",
      "return vec3():lerp(vec3(), 'half')",
      "return vec3():cross({x = 1, y = 0, z = 0})",
  };
  for (const char* code : refused) EXPECT_TRUE(Fails(code)) << code;
}

TEST_F(LuaVec3Test, EdgeValues) {
  // No component is zero, since 0 / 0 would give NaN rather than infinity.
  const glm::vec3 infinite = Vec("vec3(1, 2, 3) / 0");
  EXPECT_TRUE(std::isinf(infinite.x) && std::isinf(infinite.y) && std::isinf(infinite.z));

  // Minus zero compares equal to zero, so only the sign bit tells that negation reached every
  // component.
  const glm::vec3 negativeZero = Vec("-vec3(0, 0, 0)");
  EXPECT_TRUE(std::signbit(negativeZero.x) && std::signbit(negativeZero.y) && std::signbit(negativeZero.z));
  EXPECT_TRUE(Value<bool>("-vec3(0, 0, 0) == vec3(0, 0, 0)"));

  EXPECT_TRUE(Value<bool>("vec3(1, 2, 3) == vec3(1, 2, 3)"));
  EXPECT_FALSE(Value<bool>("vec3(1, 2, 3) == vec3(1, 2, 4)"));
  // Two values holding the same NaN are unequal (Lua itself makes one object equal to itself).
  EXPECT_FALSE(Value<bool>("vec3(0/0, 0, 0) == vec3(0/0, 0, 0)"));
  // Comparing with a non-userdata never reaches the operator.
  EXPECT_FALSE(Value<bool>("vec3() == 0 or vec3() == '0' or vec3() == {}"));
}

TEST_F(LuaVec3Test, TextForm) {
  EXPECT_EQ(Value<std::string>("tostring(vec3(1, 2, 3))"), "vec3(1.000, 2.000, 3.000)");
  EXPECT_EQ(Value<std::string>("tostring(vec3(-0.0004, 0, 0))"), "vec3(-0.000, 0.000, 0.000)");
  // Huge components are cut at 95 characters rather than overflowing.
  EXPECT_EQ(Value<std::string>("tostring(vec3(3e38, 3e38, 3e38))").size(), 95u);
}

TEST_F(LuaVec3Test, FieldsChangeInPlaceAndOperationsCopy) {
  // The write through alias shows in v because both names hold one object. Writing to the results
  // of normalized() and of a product by 1 must leave v at 5, 4, 0.
  EXPECT_TRUE(Value<bool>(R"(
    (function()
      local v = vec3(3, 4, 0)
      local alias = v
      alias.x = 5
      local n = v:normalized(); n.x = 100
      local m = v * 1; m.y = 100
      return v.x == 5 and v.y == 4 and v.z == 0
    end)())"));
}

}  // namespace
}  // namespace qv
