// The argument rules every API function relies on from the binding layer as this project
// configures it (all safeties on): strict required kinds, optional arguments that count as
// absent when of another kind but keep their position, and extra arguments ignored. A build
// without the safeties would accept "1" for a number and fail here.
#include <gtest/gtest.h>

#include "script/Sol.h"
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
    const char* result;  // a Lua error when it begins with "bad argument"
  } rows[] = {
      {"f(1, 'a', true)", "1aT--"},
      {"f(1, 'a', false, 2, 'z')", "1aF2z"},
      {"f(1, 'a', true, 'oops', 'z')", "1aT-z"},  // wrong kind counts as absent, z still read second
      {"f(1, 'a', true, nil, 'z')", "1aT-z"},
      {"f(1, 'a', true, 2, 3)", "1aT2-"},
      {"f(1, 'a', true, 2, 'z', 'extra', {})", "1aT2z"},
      // A numeric string is not a number, a number not a string, nil not a boolean.
      {"f('1', 'a', true)", "bad argument #1 to 'f' (number expected, got string)"},
      {"f(1, 2, true)", "bad argument #2 to 'f' (string expected, got number)"},
      {"f(1, 'a', nil)", "bad argument #3 to 'f' (boolean expected, got nil)"},
      {"f(1, 'a')", "bad argument #3 to 'f' (boolean expected, got no value)"},
      {"count(3)", "3"},
      {"count(2.5)", "bad argument #1 to 'count' (number has no integer representation)"},
      {"count('3')", "bad argument #1 to 'count' (number expected, got string)"},
  };
  for (const auto& row : rows) {
    auto result = lua.safe_script(std::string("return tostring(") + row.call + ")", sol::script_pass_on_error);
    if (std::string(row.result).rfind("bad argument", 0) == 0) {
      ASSERT_FALSE(result.valid()) << row.call;
      // Said where the script called, as Lua's own functions say it.
      const std::string error = result.get<sol::error>().what();
      EXPECT_EQ(error.rfind(std::string("[string \"return tostring(") + row.call + ")\"]:1: " + row.result + "\n", 0),
                0u)
          << row.call << "\n"
          << error;
    } else {
      ASSERT_TRUE(result.valid()) << row.call << ": " << result.get<sol::error>().what();
      EXPECT_EQ(result.get<std::string>(), row.result) << row.call;
    }
  }
}

}  // namespace
}  // namespace qv
