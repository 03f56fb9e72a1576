// The program started where no window system can be reached: it says that there is no display,
// not that the graphics driver failed, and ends with exit code 1.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/RunProgram.h"
#include "tests/support/TempDir.h"

namespace qv {
namespace {

TEST(NoDisplayProgram, SaysWhichDisplayIsMissingAndEndsWithOne) {
  struct Row {
    std::vector<std::string> args;
    std::vector<std::string> env;
    const char* message;
  } rows[] = {
      {{"--timeout", "20"}, {"-DISPLAY", "-WAYLAND_DISPLAY"}, "No display to open a window on (DISPLAY is not set)"},
      {{"--timeout", "20", "--vulkan"},
       {"-DISPLAY", "-WAYLAND_DISPLAY"},
       "No display to open a window on (DISPLAY is not set)"},
      // An empty value names no display either.
      {{"--timeout", "20"}, {"DISPLAY=", "WAYLAND_DISPLAY="}, "No display to open a window on (DISPLAY is not set)"},
      // A display number no server listens on.
      {{"--timeout", "20"},
       {"DISPLAY=:4711", "-WAYLAND_DISPLAY"},
       "No display to open a window on (cannot connect to :4711)"},
  };
  for (const Row& row : rows) {
    test::TempDir data;
    const test::ProgramResult r = test::RunGame(data.Path().string(), row.args, row.env, 60);
    EXPECT_EQ(r.exitCode, 1) << r.output;
    EXPECT_NE(r.output.find(std::string("[Quorvane] error ") + row.message + "\n"), std::string::npos) << r.output;
    EXPECT_EQ(r.output.find("graphics driver"), std::string::npos) << r.output;
  }
}

}  // namespace
}  // namespace qv
