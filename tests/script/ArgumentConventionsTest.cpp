// The argument rules every API function relies on from the binding layer as this project
// configures it (all safeties on): strict required kinds, optional arguments that count as
// absent when of another kind but keep their position, and extra arguments ignored. A build
// without the safeties would accept "1" for a number and fail here.
#include <gtest/gtest.h>

#include <sol/sol.hpp>
#include <string>

namespace qv {
namespace {

TEST(ArgumentConventions, RequiredKindsAreStrictAndOptionalOnesKeepTheirPlace) {
  sol::state lua;
  lua.open_libraries(sol::lib::base);
  // f(number, string, boolean, optional number, optional string) describes what it received.
  lua.set_function("f",
                   [](double n, const std::string& s, bool b, sol::optional<double> on, sol::optional<std::string> os) {
                     return std::to_string(static_cast<int>(n)) + s + (b ? "T" : "F") +
                            (on ? std::to_string(static_cast<int>(*on)) : "-") + (os ? *os : "-");
                   });
  lua.set_function("count", [](int n) { return n; });
  struct Row {
    const char* call;
    const char* result;  // nullptr: a Lua error
  } rows[] = {
      {"f(1, 'a', true)", "1aT--"},
      {"f(1, 'a', false, 2, 'z')", "1aF2z"},
      {"f(1, 'a', true, 'oops', 'z')", "1aT-z"},  // wrong kind counts as absent, z still read second
      {"f(1, 'a', true, nil, 'z')", "1aT-z"},
      {"f(1, 'a', true, 2, 3)", "1aT2-"},
      {"f(1, 'a', true, 2, 'z', 'extra', {})", "1aT2z"},
      {"f('1', 'a', true)", nullptr},  // a numeric string is not a number
      {"f(1, 2, true)", nullptr},      // a number is not a string
      {"f(1, 'a', nil)", nullptr},     // nil is not a boolean
      {"f(1, 'a')", nullptr},          // missing required argument
      {"count(3)", "3"},
      {"count(2.5)", nullptr},  // integer arguments take only integral numbers
  };
  for (const auto& row : rows) {
    auto result = lua.safe_script(std::string("return tostring(") + row.call + ")", sol::script_pass_on_error);
    if (!row.result) {
      EXPECT_FALSE(result.valid()) << row.call;
    } else {
      ASSERT_TRUE(result.valid()) << row.call << ": " << result.get<sol::error>().what();
      EXPECT_EQ(result.get<std::string>(), row.result) << row.call;
    }
  }
}

}  // namespace
}  // namespace qv
