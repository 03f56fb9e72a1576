// Plugins in the real program: a plugin folder with a native library, a script and a module,
// given with --plugin, beside folders of broken plugins; the game runs on through all of them.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/RunProgram.h"
#include "tests/support/TempDir.h"

namespace qv {
namespace {

// One run loads a working plugin beside three broken ones, and the log is the only evidence read
// afterwards. No script here calls quit, so the run lasts until its own 3 s time-out.
TEST(PluginProgram, ScriptsReachThePluginsFunctionsModulesAndList) {
  test::TempDir data;
  data.Write("tools/plugin.json", R"({"name": "Tools", "version": "1.0", "description": "Helpers",)"
                                  R"( "scripts": ["main.lua"], "native": "tools_plugin.so"})");
  // plugin.json names the library by its bare file name, so the copy has to sit beside it.
  std::filesystem::copy_file(std::filesystem::path(QV_TEST_PLUGIN_DIR) / "tools_plugin.so",
                             data / "tools/tools_plugin.so");
  // Runs require while the plugin loads: util comes from the plugin's lua folder and twice(21)
  // gives the expected "main  42".
  data.Write("tools/main.lua", "print('main', require('util').twice(21))\n");
  data.Write("tools/lua/util.lua", "local util = {}\nfunction util.twice(x) return 2 * x end\nreturn util\n");
  // Bait for require: it lies outside the plugin's folders, and its print would show in the log if
  // either path below reached it.
  data.Write("secret.lua", "print('outside ran') return 1\n");
  // Broken plugins in a second root: each is a warning.
  data.Write("broken/array/plugin.json", "[1, 2]");
  data.Write("broken/garbage/plugin.json", "\x01\x02{{");
  // Valid JSON with neither name nor version, so this plugin still loads under its folder's name
  // and is entry 2 of plugins().
  data.Write("broken/random/plugin.json", R"({"native": "lib.so", "scripts": ["missing.lua"]})");
  data.Write("broken/random/lib.so", std::string(3000, '\xa7'));
  // Lua cuts a call to one value unless it comes last in the argument list. So the first pcall of
  // 'outside' adds just false, while the last adds false and its message. Comparing two
  // require('util') results tests that both give the same table.
  data.Write("t.lua",
             "local g = tools.greet(1, 'a', vec3(1, 2, 3))\n"
             "print('greet', g[1], g[2], g[3].z)\n"
             "print('util', require('util').twice(4), require('util') == require('util'))\n"
             "for i, p in ipairs(plugins()) do\n"
             "  print('plugin', i, p.id, p.name, p.version, p.description, p.native)\n"
             "end\n"
             "print('missing', select(2, pcall(require, 'nope')))\n"
             "print('outside', pcall(require, '../secret'), pcall(require, '" +
                 (data / "secret").string() +
                 "'))\n"
                 "print('kinds', pcall(require), pcall(require, 5), pcall(require, {}), #plugins(7))\n");

  // "tools/" is a plugin folder itself, while "broken" is a root whose subfolders are the plugins.
  auto r = test::RunGame(data.Path().string(),
                         {"--plugin", "tools/", "--plugin", "broken", "--script", "t.lua", "--timeout", "3"});
  EXPECT_FALSE(r.timedOut) << r.output;
  EXPECT_EQ(r.signal, 0) << r.output;
  // Each entry must match a whole log line, but their order is not checked. The six spaces in
  // plugin 2's line are three separators around an empty version and an empty description.
  for (const std::string& line : std::vector<std::string>{
           "info  Plugin tools 1.0: 1 scripts, 1 native functions",
           "info  plugin tools: run_lua at load: null",
           "warn  Plugin array: plugin.json isn't valid JSON",
           "warn  Plugin garbage: plugin.json isn't valid JSON",
           "warn  Plugin random: can't read missing.lua",
           "warn  Plugin random: " + (data / "broken/random/lib.so").string() + " could not be loaded",
           "info  Plugin random : 0 scripts, 0 native functions",
           "info  lua: main  42",
           "info  Scripts: 2 running",
           "info  plugin tools: level Built-in test level",
           "info  plugin tools: 2",
           R"(info  plugin ?: [1,"a",{"x":1.0,"y":2.0,"z":3.0}])",
           "info  lua: greet  1  a  3.0",
           "info  lua: util  8  true",
           "info  lua: plugin  1  tools  Tools  1.0  Helpers  true",
           "info  lua: plugin  2  random  random      false",
           "info  lua: missing  lua: error: module 'nope' not found (in plugins or the level's scripts folder)",
           "info  plugin ?: unload tools",
       }) {
    EXPECT_NE(r.output.find("[Quorvane] " + line + "\n"), std::string::npos) << line << "\n" << r.output;
  }
  EXPECT_NE(r.output.find("[Quorvane] info  lua: outside  false  false  lua: error: module '" +
                          (data / "secret").string() + "' refused"),
            std::string::npos)
      << r.output;
  EXPECT_NE(r.output.find("[Quorvane] info  lua: kinds  false  false  false  2\n"), std::string::npos) << r.output;
  EXPECT_EQ(r.output.find("outside ran"), std::string::npos) << r.output;
  // Script errors are logged as "Script <name>: ...". The space matters: "Scripts: 2 running" must
  // not match.
  EXPECT_EQ(r.output.find("Script "), std::string::npos) << r.output;
}

}  // namespace
}  // namespace qv
