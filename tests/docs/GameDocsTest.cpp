// docs/game.md against the command line: every option the program's parser and the updater's
// hand-over know has a row in its option table.
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>

#include "tests/support/DocNames.h"

namespace qv {
namespace {

const std::filesystem::path kSourceRoot = QV_TEST_SOURCE_DIR;

TEST(GameDocs, EveryCommandLineOptionIsDocumented) {
  // The options are string literals of the parser ("--size") and of the updater's steps.
  const auto literals = test::SourceLiterals(kSourceRoot, {"app/CommandLine.cpp", "update/Install.cpp"},
                                             std::regex("\"(--[a-z][a-z-]*)\""));
  std::set<std::string> options;
  for (const auto& [option, files] : literals) options.insert(option);
  ASSERT_TRUE(options.count("--size") && options.count("--host") && options.count("--cook"))
      << test::JoinNames(options);

  const std::string markdown = test::ReadTextFile(kSourceRoot / "docs/game.md");
  ASSERT_FALSE(markdown.empty()) << "docs/game.md is missing";
  const std::set<std::string> documented = test::TableRowNames(markdown, "--");
  std::set<std::string> undocumented;
  for (const std::string& option : options) {
    if (!documented.count(option)) undocumented.insert(option);
  }
  EXPECT_EQ(undocumented, std::set<std::string>()) << "options the program knows but docs/game.md does not list";
}

}  // namespace
}  // namespace qv
