// docs/levels.md against the importer: every "qv_" key the sources read has a row in its tables,
// and every key with a row is read somewhere. The keys are string literals in the sources (the
// importer builds none at run time), so a scan of the literals finds them all.
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>

#include "tests/support/DocNames.h"

namespace qv {
namespace {

const std::filesystem::path kSourceRoot = QV_TEST_SOURCE_DIR;

/// The folders of the engine's own sources (not tests, benchmarks or build output). `script/`
/// holds the plugin library's entry points, "qv_plugin_load" and "qv_plugin_unload", which are
/// symbol names and no level keys.
const std::vector<std::string> kEngineFolders = {"app",    "audio", "bench", "launcher", "net", "platform",
                                                 "render", "scene", "sim",   "update",   "vk",  "xr"};

TEST(LevelDocs, EveryKeyTheImporterReadsIsDocumentedAndEveryDocumentedKeyIsRead) {
  // A full key: letters, digits and underscores, not ending in "_" (a prefix in a comment).
  const auto literals = test::SourceLiterals(kSourceRoot, kEngineFolders, std::regex("\"(qv_[a-z0-9_]*[a-z0-9])\""));
  std::set<std::string> read;
  for (const auto& [key, files] : literals) read.insert(key);
  ASSERT_TRUE(read.count("qv_body") && read.count("qv_p_rate") && read.count("qv_sprite_image") &&
              read.count("qv_stream"))
      << test::JoinNames(read);

  const std::string markdown = test::ReadTextFile(kSourceRoot / "docs/levels.md");
  ASSERT_FALSE(markdown.empty()) << "docs/levels.md is missing";
  const std::set<std::string> documented = test::TableRowNames(markdown, "qv_");

  std::set<std::string> undocumented, unread;
  for (const std::string& key : read) {
    if (!documented.count(key)) undocumented.insert(key);
  }
  for (const std::string& key : documented) {
    if (!read.count(key)) unread.insert(key);
  }
  EXPECT_EQ(undocumented, std::set<std::string>()) << "read by the game but without a row in docs/levels.md";
  EXPECT_EQ(unread, std::set<std::string>()) << "documented in docs/levels.md but read nowhere";
}

}  // namespace
}  // namespace qv
