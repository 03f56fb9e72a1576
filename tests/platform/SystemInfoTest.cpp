/*
 * Checks the os-release parser on fixed texts, then the live system queries, whose values differ
 * by machine, so only their form is tested.
 */
#include "platform/SystemInfo.h"

#include <gtest/gtest.h>

namespace qv::platform {
namespace {

// The key must start its line: "XPRETTY_NAME=No" gives an empty name, just as empty text does.
TEST(SystemInfo, PrettyNameIsReadWithItsQuotingUndone) {
  struct Case {
    const char* text;
    const char* name;
  } cases[] = {
      {"NAME=\"Debian GNU/Linux\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nID=debian\n",
       "Debian GNU/Linux 12 (bookworm)"},
      {"PRETTY_NAME=Plain\r\n", "Plain"},
      {"PRETTY_NAME='Single \"quoted\"'\n", "Single \"quoted\""},
      {"PRETTY_NAME=\"Escaped \\\"name\\\" \\\\ here\"", "Escaped \"name\" \\ here"},
      {"NAME=Only\nXPRETTY_NAME=No\n", ""},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(OsReleasePrettyName(c.text), c.name) << c.text;
}

TEST(SystemInfo, TheMachineDescribesItself) {
  EXPECT_GT(TotalMemoryBytes(), 0u);
  const std::string os = OsDescription();
  EXPECT_NE(os.find(" (build "), std::string::npos) << os;
  EXPECT_EQ(os.back(), ')');
  const std::string cpu = CpuBrand();
  // An empty brand is accepted, and front() on an empty string would be undefined.
  if (!cpu.empty()) {
    EXPECT_NE(cpu.front(), ' ');
  }
}

}  // namespace
}  // namespace qv::platform
