// Finding and loading plugins: scan orders, every failure of a plugin folder or its library,
// the host table as a library reads it, registrations and unloading.
#include "script/PluginManager.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "script/PluginHost.h"
#include "tests/script/PluginFixture.h"
#include "tests/support/CaptureStderr.h"
#include "tests/support/ScopedEnv.h"
#include "tests/support/TempDir.h"

namespace qv {
namespace {

// Loads plugin folders written into a temporary directory and checks two things: the Plugin
// records the manager keeps, and the exact text it prints to stderr. Each test writes its folders,
// starts the capture before the manager exists so that no line is lost, then loads through LoadAll
// (a list of roots) or LoadPlugin (one folder). Ids and Find read the manager's own list, whose
// order is the load order. Tests with real libraries also go through plugin_host, whose shared
// state names the active manager until that manager is destroyed.
std::vector<std::string> Ids(const PluginManager& manager) {
  std::vector<std::string> ids;
  for (const auto& plugin : manager.Plugins()) ids.push_back(plugin->id);
  return ids;
}

// Scans by exact id and gives null when no such plugin was loaded. The pointer belongs to the
// manager, so it must not be used after the manager is gone.
const Plugin* Find(const PluginManager& manager, const std::string& id) {
  for (const auto& plugin : manager.Plugins()) {
    if (plugin->id == id) return plugin.get();
  }
  return nullptr;
}

TEST(PluginManager, ScanOrderAcrossRoots) {
  test::TempDir dir;
  // Written out of order on purpose: the expected ids follow byte order within a root, where "A"
  // (65) comes before "a" (97) and "b" (98).
  for (const char* name : {"b", "A", "a"}) test::WritePlugin(dir, std::string("one/") + name, R"({"version": "one"})");
  dir.Write("one/plain/readme.txt", "no plugin here");
  dir.Write("one/file.txt", "a file among the folders");
  test::WritePlugin(dir, "one/deeper/nested", "{}");  // two levels down: not looked at
  test::WritePlugin(dir, "two/a", R"({"version": "two"})");
  // A folder holding plugin.json is one plugin, even with plugins below it.
  test::WritePlugin(dir, "solo", R"({"name": "Solo tools"})");
  test::WritePlugin(dir, "solo/inner", "{}");
  test::WritePlugin(dir, "trailing", "{}");

  test::CaptureStderr log;
  PluginManager manager;
  // Traced root by root: "one" gives A, a and b; "missing" gives nothing; "two" offers only a
  // second "a", which loses to the first; "solo" is itself a plugin; "one/file.txt" is no folder.
  // The last root ends in a slash, which leaves a path with an empty file name, yet the id must
  // still come out as "trailing".
  manager.LoadAll({(dir / "one").string(), (dir / "missing").string(), (dir / "two").string(), (dir / "solo").string(),
                   (dir / "one/file.txt").string(), (dir / "trailing").string() + "/"});

  EXPECT_EQ(Ids(manager), (std::vector<std::string>{"A", "a", "b", "solo", "trailing"}));
  EXPECT_EQ(Find(manager, "a")->version, "one");  // the first root's; the second one's is silent
  EXPECT_EQ(Find(manager, "a")->name, "a");
  EXPECT_EQ(Find(manager, "solo")->name, "Solo tools");
  EXPECT_EQ(Find(manager, "solo")->folder, dir / "solo");
  const std::string text = log.Text();
  // A missing root, a root that is a plain file and a hidden duplicate id are all normal input, so
  // none of them may warn.
  EXPECT_EQ(text.find("warn "), std::string::npos) << text;
  EXPECT_NE(text.find("[Quorvane] info  Plugin A one: 0 scripts, 0 native functions\n"), std::string::npos) << text;
  // Without a version the log prints an empty string in its place, which leaves the space before
  // the colon.
  EXPECT_NE(text.find("[Quorvane] info  Plugin trailing : 0 scripts, 0 native functions\n"), std::string::npos) << text;
}

TEST(PluginManager, AFolderThatCannotBeListedIsSkippedWithAWarning) {
  test::TempDir dir;
  test::WritePlugin(dir, "locked/p", "{}");
  // Write permission alone lets the owner neither list nor enter the folder, so the scan of this
  // root fails.
  std::filesystem::permissions(dir / "locked", std::filesystem::perms::owner_write);
  test::CaptureStderr log;
  PluginManager manager;
  manager.LoadAll({(dir / "locked").string()});
  // Restored before the skip and the expectations, since either could leave the test early with a
  // folder that can't be listed or emptied.
  std::filesystem::permissions(dir / "locked", std::filesystem::perms::owner_all);
  // Root ignores permission bits, so the listing would succeed and the warning would never come.
  if (getuid() == 0) GTEST_SKIP() << "root lists every folder";
  EXPECT_TRUE(manager.Plugins().empty());
  EXPECT_NE(log.Text().find("warn  Plugins: can't list the folder " + (dir / "locked").string()), std::string::npos)
      << log.Text();
}

// One row of the table below: what to put in the folder, and what the manager must hold and log
// afterwards. The defaults describe a plugin that loads with no scripts and no functions, so a row
// spells out its last fields only when they differ.
struct FailureCase {
  const char* folder;
  std::string json;  // plugin.json; nullopt-like empty string with writeJson false means none
  bool writeJson = true;
  const char* library = nullptr;  // a test library copied in as native.so
  bool loaded = true;
  // Each entry is matched as a substring right after the "[Quorvane] " tag. A partial line is
  // enough, and a closing "\n" pins the end of the line as well.
  std::vector<std::string> lines;  // expected in the log, "<level> <text>", with %D for the library path
  std::size_t scripts = 0;
  std::size_t functions = 0;
};

TEST(PluginManager, EveryFailureIsAWarningAndTheRestLoads) {
  test::TempDir dir;
  // The literal is split because "\x7fE" would be read as one longer hex escape. The length 18 is
  // its 17 characters plus the terminating zero. The file starts like an ELF library but holds
  // nothing loadable, and the "random" row names no library, so WritePlugin leaves it in place.
  dir.Write("random/native.so", std::string("\x7f"
                                            "ELF garbage \x01\x02\x03\xff",
                                            18) +
                                    std::string(4000, '\x5a'));
  dir.Write("scripts/ok.lua", "print('ok')");
  dir.Write("scripts/empty.lua", "");
  // Writing a file below it makes "a folder.lua" a directory, so the name exists but can't be read
  // as a script.
  dir.Write("scripts/a folder.lua/x", "");
  dir.Write("refusing/main.lua", "print('refused plugin script')");
  // The "scripts" row, traced: of six entries the number 7 is dropped, "ok.lua" is taken, and four
  // fail: the missing file, the empty one, the directory and the name with a zero character in it.
  // The warning names the first three and counts the rest, hence "and 1 more". A bad plugin.json
  // means no plugin at all, while a bad script or library costs only that part: "refusing" still
  // keeps its one script.
  const std::vector<FailureCase> cases = {
      {"array", "[1, 2]", true, nullptr, false, {"warn  Plugin array: plugin.json isn't valid JSON"}},
      {"garbage", "{\"name\": nope", true, nullptr, false, {"warn  Plugin garbage: plugin.json isn't valid JSON"}},
      {"utf8", "{\"name\": \"\xff\xfe\"}", true, nullptr, false, {"warn  Plugin utf8: plugin.json isn't valid JSON"}},
      {"deep",
       std::string(100000, '[') + std::string(100000, ']'),
       true,
       nullptr,
       false,
       {"warn  Plugin deep: plugin.json isn't valid JSON"}},
      {"empty", "", true, nullptr, false, {"warn  Plugin empty: plugin.json isn't valid JSON"}},
      {"nojson", "", false, nullptr, false, {"warn  Plugin nojson: plugin.json isn't valid JSON"}},
      // Members of the wrong kind count as absent.
      {"kinds",
       R"({"name": 5, "version": [1], "description": {}, "scripts": "ok.lua", "native": 3})",
       true,
       nullptr,
       true,
       {"info  Plugin kinds : 0 scripts, 0 native functions"}},
      {"scripts",
       R"({"scripts": ["missing.lua", "empty.lua", 7, "a folder.lua", "ok.lua", "ok.lua\u0000x"]})",
       true,
       nullptr,
       true,
       {"warn  Plugin scripts: can't read 4 scripts: missing.lua, empty.lua, a folder.lua and 1 more\n",
        "info  Plugin scripts : 1 scripts, 0 native functions"},
       1},
      {"one",
       R"({"scripts": ["missing.lua"]})",
       true,
       nullptr,
       true,
       {"warn  Plugin one: can't read missing.lua\n", "info  Plugin one : 0 scripts, 0 native functions"}},
      {"random",
       test::NativeJson(),
       true,
       nullptr,
       true,
       {"warn  Plugin random: %D could not be loaded",
        "info  Plugin random: ", "info  Plugin random 1.0: 0 scripts, 0 native functions"}},
      {"absent", test::NativeJson(), true, nullptr, true, {"warn  Plugin absent: %D could not be loaded"}},
      {"noload",
       test::NativeJson(),
       true,
       "no_load_plugin",
       true,
       {"warn  Plugin noload: %D has no qv_plugin_load", "info  Plugin noload 1.0: 0 scripts, 0 native functions"}},
      {"refusing",
       test::NativeJson(R"("scripts": ["main.lua"])"),
       true,
       "refusing_plugin",
       true,
       {"warn  Plugin refusing: qv_plugin_load returned 1; not used",
        "info  Plugin refusing 1.0: 1 scripts, 0 native functions"},
       1},
  };
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.folder);
    if (c.writeJson) {
      test::WritePlugin(dir, c.folder, c.json, c.library ? c.library : "");
    } else {
      // Writing a script creates the folder without a plugin.json, which must give the same
      // warning as a broken one.
      dir.Write(std::string(c.folder) + "/main.lua", "print(1)");
    }
    test::CaptureStderr log;
    {
      // The inner scope destroys the manager before the log is read, so anything printed while
      // unloading is part of the checked text.
      PluginManager manager;
      manager.LoadPlugin(dir / c.folder);
      const Plugin* plugin = Find(manager, c.folder);
      ASSERT_EQ(plugin != nullptr, c.loaded);
      if (plugin) {
        // No row ends with a usable library, so these expectations hold for the whole table.
        EXPECT_FALSE(plugin->Native());
        EXPECT_EQ(plugin->scripts.size(), c.scripts);
        EXPECT_EQ(plugin->functions.size(), c.functions);
        EXPECT_TRUE(plugin->updateCallbacks.empty());
        EXPECT_TRUE(plugin->eventCallbacks.empty());
        // The folder name stands in when "name" is absent or, as in the "kinds" row, not a string.
        EXPECT_EQ(plugin->name, c.folder);
        EXPECT_EQ(plugin->description, "");
      }
      // Gives a wrongly kept update callback the chance to run and show up in the log.
      manager.Update(0.1f);
    }
    const std::string text = log.Text();
    // Copied by value because the placeholder is replaced in place; the table itself is const.
    for (std::string line : c.lines) {
      if (auto at = line.find("%D"); at != std::string::npos)
        line.replace(at, 2, (dir / c.folder / "native.so").string());
      EXPECT_NE(text.find("[Quorvane] " + line), std::string::npos) << line << "\n" << text;
    }
    // A refused library is neither updated nor unloaded.
    EXPECT_EQ(text.find("refused plugin"), std::string::npos) << text;
  }
}

// A plugin.json that names a flood of missing scripts: one warning for all of them.
TEST(PluginManager, ManyUnreadableScriptsAreOneWarning) {
  test::TempDir dir;
  std::string names;
  // Only the first name goes without a leading comma, giving "s0.lua","s1.lua" and so on up to
  // s99999.lua. Three of the 100000 are named in the warning, which leaves 99997 more.
  for (int i = 0; i < 100000; ++i) names += (i ? ",\"s" : "\"s") + std::to_string(i) + ".lua\"";
  test::WritePlugin(dir, "flood", R"({"scripts": [)" + names + R"(, "ok.lua"]})");
  dir.Write("flood/ok.lua", "print('ok')");
  test::CaptureStderr log;
  PluginManager manager;
  manager.LoadPlugin(dir / "flood");
  const Plugin* plugin = Find(manager, "flood");
  ASSERT_NE(plugin, nullptr);
  // The one readable script stands after all the missing ones, so the failures must not end the
  // walk through the list.
  EXPECT_EQ(plugin->scripts.size(), 1u);
  const std::string text = log.Text();
  EXPECT_NE(text.find("[Quorvane] warn  Plugin flood: can't read 100000 scripts: s0.lua, s1.lua, s2.lua and 99997 "
                      "more\n"),
            std::string::npos)
      << text.substr(0, 2000);
  // The first and last match are at the same position only if the text occurs once.
  EXPECT_EQ(text.find("can't read"), text.rfind("can't read")) << "one line";
}

TEST(PluginManager, TheLibraryReadsTheHostTableAtItsOffsets) {
  test::TempDir dir;
  test::WritePlugin(dir, "tools", test::NativeJson(), "tools_plugin");
  test::CaptureStderr log;
  PluginManager manager;
  manager.LoadAll({(dir / "tools").string()});
  const Plugin* tools = Find(manager, "tools");
  ASSERT_TRUE(tools && tools->Native()) << log.Text();
  EXPECT_NE(log.Text().find("[Quorvane] info  Plugin tools 1.0: 0 scripts, 1 native functions\n"), std::string::npos)
      << log.Text();
  // During qv_plugin_load no level's scripts run; log lines carry the loading plugin's id.
  EXPECT_NE(log.Text().find("[Quorvane] info  plugin tools: run_lua at load: null\n"), std::string::npos);

  // The exported symbol is read as an array of 64-bit words: word 0 is the version, words 1 to 5
  // are function addresses. It lies inside the loaded library, so it can be read only while the
  // manager keeps that library.
  const auto* seen = static_cast<const std::uint64_t*>(tools->library.Symbol("qv_test_seen_api"));
  ASSERT_NE(seen, nullptr);
  EXPECT_EQ(seen[0], 1u);  // version 1, then four zero bytes (little-endian)
  // The order here is the binary layout libraries are built against. Moving or inserting an entry
  // in the host table would make an already built library call the wrong function.
  const void* expected[] = {reinterpret_cast<const void*>(&plugin_host::Log),
                            reinterpret_cast<const void*>(&plugin_host::RegisterFunction),
                            reinterpret_cast<const void*>(&plugin_host::AddUpdateCallback),
                            reinterpret_cast<const void*>(&plugin_host::AddEventCallback),
                            reinterpret_cast<const void*>(&plugin_host::RunLua)};
  // Word i + 1 sits at byte offset 8 * (i + 1), so the last entry, i = 4, is at offset 40.
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(seen[i + 1], reinterpret_cast<std::uintptr_t>(expected[i])) << "offset " << 8 * (i + 1);
  }
}

TEST(PluginManager, RegistrationsCountOnlyInsideLoad) {
  test::TempDir dir;
  test::WritePlugin(dir, "replies", test::NativeJson(), "replies_plugin");
  test::CaptureStderr log;
  PluginManager manager;
  manager.LoadAll({(dir / "replies").string()});
  const Plugin* replies = Find(manager, "replies");
  ASSERT_TRUE(replies && replies->Native()) << log.Text();
  // Reads the list afresh on each call, so the same comparison works before and after the updates.
  auto names = [&] {
    std::vector<std::string> list;
    for (const auto& f : replies->functions) list.push_back(f.name);
    return list;
  };
  const std::vector<std::string> registered = {"object", "text", "integer", "null", "broken", "deep", "run", "log"};
  EXPECT_EQ(names(), registered);  // null names and functions were ignored
  EXPECT_EQ(replies->updateCallbacks.size(), 1u);
  // Its update callback registers more each time; none of it is taken.
  manager.Update(0.016f);
  manager.Update(0.016f);
  EXPECT_EQ(names(), registered);
  EXPECT_EQ(replies->updateCallbacks.size(), 1u);
  EXPECT_TRUE(replies->eventCallbacks.empty());
}

// Folders a and c hold copies of the same library, with a refusing one between them; the unload
// lines must come from a and c, in that order.
TEST(PluginManager, UnloadsAcceptedLibrariesInLoadOrder) {
  test::TempDir dir;
  test::WritePlugin(dir, "a", test::NativeJson(), "tools_plugin");
  test::WritePlugin(dir, "b", test::NativeJson(), "refusing_plugin");
  test::WritePlugin(dir, "c", test::NativeJson(), "tools_plugin");
  test::CaptureStderr log;
  {
    PluginManager manager;
    // No roots, so nothing loads here. The plugins are loaded one by one below so that the tag can
    // differ for each.
    manager.LoadAll({});
    for (const char* id : {"a", "b", "c"}) {
      test::ScopedEnv env;
      // The tag is all that tells the two copies apart in the log. It must be set before the load,
      // because it is scoped to this one pass of the loop.
      env.Set("QV_TEST_PLUGIN_TAG", std::string(id));
      manager.LoadPlugin(dir / id);
    }
    EXPECT_EQ(plugin_host::State().activeManager, &manager);
  }
  // Destroying the manager must clear the shared pointer; otherwise RunLua on the next line would
  // reach a dead object.
  EXPECT_EQ(plugin_host::State().activeManager, nullptr);
  EXPECT_EQ(plugin_host::RunLua("return 1"), nullptr);
  const std::string text = log.Text();
  // Unloading happens outside any qv_plugin_load, so the lines carry "?" instead of a plugin id.
  const auto a = text.find("[Quorvane] info  plugin ?: unload a\n");
  const auto c = text.find("[Quorvane] info  plugin ?: unload c\n");
  ASSERT_NE(a, std::string::npos) << text;
  ASSERT_NE(c, std::string::npos) << text;
  // Positions in the captured text stand for time: the smaller one was printed first.
  EXPECT_LT(a, c);
  EXPECT_EQ(text.find("refused plugin unloaded"), std::string::npos) << text;
}

TEST(PluginManager, FindModuleTriesEachPluginsLuaFolderThenItsFolder) {
  test::TempDir dir;
  test::WritePlugin(dir, "root/p1", "{}");
  test::WritePlugin(dir, "root/p2", "{}");
  dir.Write("root/p1/m.lua", "");
  dir.Write("root/p1/lua/m.lua", "");
  dir.Write("root/p1/only1.lua", "");
  dir.Write("root/p2/lua/shared.lua", "");
  dir.Write("root/p1/shared.lua", "");
  dir.Write("root/p2/lua/sub/deep.lua", "");
  test::CaptureStderr log;
  PluginManager manager;
  manager.LoadAll({(dir / "root").string()});
  // One plugin's two folders are both tried before the next plugin. So p1/lua/m.lua beats
  // p1/m.lua, but p1/shared.lua beats p2/lua/shared.lua. A slash in the name leads into a
  // subfolder, and a name found nowhere gives an empty path.
  const struct {
    const char* name;
    std::filesystem::path found;
  } cases[] = {
      {"m", dir / "root/p1/lua/m.lua"},
      {"only1", dir / "root/p1/only1.lua"},
      {"shared", dir / "root/p1/shared.lua"},
      {"sub/deep", dir / "root/p2/lua/sub/deep.lua"},
      {"missing", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(manager.FindModule(c.name), c.found) << c.name;
}

}  // namespace
}  // namespace qv
