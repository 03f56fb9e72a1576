#include <gtest/gtest.h>

#include "platform/Environment.h"
#include "platform/MessageBox.h"
#include "platform/Process.h"
#include "tests/support/CaptureStderr.h"
#include "tests/support/TempDir.h"

namespace qv::platform {
namespace {

TEST(Environment, SetGetAndUnset) {
  SetEnv("QV_PLATFORM_TEST", "a b");
  EXPECT_EQ(GetEnv("QV_PLATFORM_TEST").value_or(""), "a b");
  UnsetEnv("QV_PLATFORM_TEST");
  EXPECT_FALSE(GetEnv("QV_PLATFORM_TEST").has_value());
}

TEST(Environment, ExecutablePathIsThisProgram) {
  auto exe = ExecutablePath();
  EXPECT_TRUE(exe.is_absolute());
  EXPECT_EQ(exe.filename(), "platform_tests");
}

TEST(Process, ArgumentsReachTheChildUninterpreted) {
  test::TempDir dir;
  auto marker = dir / "made; echo injected";
  // A shell would split this at the ";"; an argument vector passes it whole.
  EXPECT_EQ(RunProcessAndWait({"touch", marker.string()}), 0);
  EXPECT_TRUE(std::filesystem::exists(marker));
  EXPECT_EQ(RunProcessAndWait({"false"}), 1);
  EXPECT_EQ(RunProcessAndWait({"qv-no-such-program"}), -1);
  EXPECT_TRUE(ProgramOnPath("sh"));
  EXPECT_FALSE(ProgramOnPath("qv-no-such-program"));
}

TEST(ErrorBox, HookCapturesInsteadOfShowing) {
  std::string seen;
  SetErrorBoxHook([&](const std::string& caption, const std::string& text) { seen = caption + "/" + text; });
  ShowErrorBox("Caption", "Text");
  SetErrorBoxHook(nullptr);
  EXPECT_EQ(seen, "Caption/Text");
}

TEST(ErrorBox, WithoutDisplayGoesToStandardError) {
  auto display = GetEnv("DISPLAY");
  UnsetEnv("DISPLAY");
  test::CaptureStderr err;
  ShowErrorBox("Can't run the game", "Something failed.");
  EXPECT_EQ(err.Text(), "Can't run the game\nSomething failed.\n");
  if (display) SetEnv("DISPLAY", *display);
}

}  // namespace
}  // namespace qv::platform
