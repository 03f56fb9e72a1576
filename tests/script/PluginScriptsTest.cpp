// Plugins as scripts see them: plugin scripts among the instances, native functions and their
// replies, run_lua, `require` with its search order, cache and refusals, and `plugins`.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "script/PluginHost.h"
#include "script/PluginManager.h"
#include "tests/script/PluginFixture.h"
#include "tests/script/ScriptFixture.h"
#include "tests/support/TempDir.h"

namespace qv {
namespace {

// Runs Lua levels with plugins attached and checks what scripts can see and call. The level folder
// and the plugin folders share one temporary directory. A test usually writes its files, calls
// Load to fill the manager and hand its address to the script services, then fx.Start to begin a
// level that picks the plugins up. Results come back as Lua values through fx.Eval and fx.Global,
// or as lines in fx.log. The services hold only a plain pointer to the manager, so the level has
// to end while the manager is still alive.
class PluginScripts : public ::testing::Test {
 protected:
  PluginScripts() {
    fx.scene.levelFolder = (dir / "level").string();
    std::filesystem::create_directories(dir / "level");
  }
  ~PluginScripts() override { fx.scripts.EndLevel(); }

  // Folder names are relative to the temporary directory, and each may be a root full of plugins
  // or a plugin itself. Tests call fx.Start afterwards, because plugin scripts and functions enter
  // Lua when a level starts.
  void Load(const std::vector<std::string>& folders) {
    std::vector<std::string> paths;
    for (const auto& folder : folders) paths.push_back((dir / folder).string());
    manager.LoadAll(paths);
    fx.context.services.plugins = &manager;
  }
  // The tag in front and the newline behind make this match a complete line, level included, and
  // not just a part of one.
  bool Logged(const std::string& line) { return fx.log.Text().find("[Quorvane] " + line + "\n") != std::string::npos; }

  test::TempDir dir;
  test::ScriptFixture fx;
  // Destroyed before the fixture; the destructor above stops the scripts first, as the
  // application does before its plugins go.
  PluginManager manager;
};

TEST_F(PluginScripts, PluginScriptsRunAfterTheSceneScriptAndBeforeTestScripts) {
  // The start of a Lua statement that appends to one shared global; each script adds its own
  // label, so the final string records the order of execution.
  const std::string add = "_G.order = (_G.order or '') .. ";
  test::WritePlugin(dir, "root/p1", R"({"scripts": ["a.lua", "sub/b.lua"]})");
  dir.Write("root/p1/a.lua", add + "'p1a '");
  // The label is appended before the error is raised, so "p1b" shows in the order although the
  // script then counts as failed.
  dir.Write("root/p1/sub/b.lua", add + "'p1b ' error('broken')");
  test::WritePlugin(dir, "root/p2", test::NativeJson(R"("scripts": ["c.lua", "compiled.lua"])"), "refusing_plugin");
  dir.Write("root/p2/c.lua", add + "'p2c '");
  // Precompiled plugin scripts are refused like every other precompiled chunk.
  sol::state other;
  // A separate Lua state produces the binary chunk. Had the level run it, the global would read
  // "replaced" and the order check would fail.
  other.open_libraries(sol::lib::base, sol::lib::string);
  dir.Write("root/p2/compiled.lua",
            other.safe_script("return string.dump(load(\"_G.order = 'replaced'\"))").get<std::string>());
  fx.scene.sceneScript = add + "'scene '";
  fx.AddTestScript("t.lua", add + "'test '");
  fx.AddScript("E", add + "'entity'");
  Load({"root"});
  fx.Start();
  // The refused library's plugin still runs its scripts.
  EXPECT_EQ(fx.Global<std::string>("order"), "scene p1a p1b p2c test entity");
  EXPECT_TRUE(fx.log.Text().find("[Quorvane] error Script p1/sub/b.lua: ") != std::string::npos) << fx.log.Text();
  EXPECT_TRUE(fx.log.Text().find("[Quorvane] error Script p2/compiled.lua: attempt to load a binary chunk") !=
              std::string::npos)
      << fx.log.Text();
  // Seven scripts were given: scene, a, b, c, compiled, test and entity. Two of them fail,
  // sub/b.lua and compiled.lua, which leaves five.
  EXPECT_TRUE(Logged("info  Scripts: 5 running")) << fx.log.Text();
}

TEST_F(PluginScripts, NativeFunctionsTakeJsonArgumentsAndReplyWithValues) {
  test::WritePlugin(dir, "root/tools", test::NativeJson(), "tools_plugin");
  test::WritePlugin(dir, "root/replies", test::NativeJson(), "replies_plugin");
  // Lies outside "root" and is passed to Load as a folder of its own; its id equals the name of
  // Lua's math table.
  test::WritePlugin(dir, "math", test::NativeJson(), "tools_plugin");
  Load({"root", "math"});
  fx.Start();

  // greet hands back its arguments as an array, so the vec3 at index 3 has made the trip through
  // JSON and returns with its fields x, y and z.
  EXPECT_TRUE(fx.Eval<bool>("tools.greet(1, 'a', vec3(1, 2, 3))[3].z == 3"));
  EXPECT_TRUE(fx.Eval<bool>("#tools.greet() == 0"));
  // Called by a script, the plugin is not current: its log line shows "?".
  EXPECT_TRUE(Logged(R"(info  plugin ?: [1,"a",{"x":1.0,"y":2.0,"z":3.0}])")) << fx.log.Text();
  EXPECT_TRUE(Logged("info  plugin ?: []")) << fx.log.Text();
  // Text beyond ASCII must survive both directions: as an argument in the log line and as a value
  // in the reply.
  EXPECT_TRUE(fx.Eval<bool>("tools.greet('snow \u2603')[1] == 'snow \u2603'"));
  EXPECT_TRUE(Logged("info  plugin ?: [\"snow \u2603\"]")) << fx.log.Text();

  // Each check pins one kind of reply. An integer stays an integer rather than becoming 42.0, a
  // JSON null gives exactly one nil rather than no value, and a reply that isn't valid JSON
  // arrives as its raw text.
  const struct {
    const char* check;
  } replies[] = {
      {"replies.object().ok == true"},
      {"replies.text() == 'hello'"},
      {"math.type(replies.integer()) == 'integer' and replies.integer() == 42"},
      {"replies.null() == nil and select('#', replies.null()) == 1"},
      {"replies.broken() == '{\"a\":'"},
      {"type(replies.deep()) == 'table'"},
      {"select('#', replies.object()) == 1"},
  };
  for (const auto& r : replies) EXPECT_TRUE(fx.Eval<bool>(r.check)) << r.check;

  // Arguments JSON cannot take are a Lua error, and the function is not called.
  const std::string before = fx.log.Text();
  // None of the three has a JSON form here: a boolean key, a string with byte 255, which is not
  // UTF-8, and a fractional key. The doubled backslash leaves the escape for Lua to read.
  for (const char* call : {"replies.log({[true] = 1})", "replies.log('\\255')", "replies.log({[1.5] = 1})"}) {
    EXPECT_FALSE(fx.Eval<bool>(std::string("pcall(function() ") + call + " end)")) << call;
  }
  // replies.log would have added a line, so an unchanged log shows that the error came before the
  // call.
  EXPECT_EQ(fx.log.Text(), before);
  // A plugin named after an engine table extends it.
  EXPECT_EQ(fx.Eval<std::string>("type(math.greet) .. tostring(math.floor(1.5))"), "function1") << fx.log.Text();
  EXPECT_TRUE(fx.ErrorLines().empty());

  // Functions registered late (the update callback tries) never reach Lua.
  fx.Frame();
  // The callback tries to register again here, and the new level after it is where an accepted
  // function would first become visible.
  manager.Update(0.1f);
  fx.Start();
  EXPECT_TRUE(fx.Eval<bool>("replies.late == nil and replies.text() == 'hello'"));
}

TEST_F(PluginScripts, RunLuaWorksOnlyWhileALevelRuns) {
  test::WritePlugin(dir, "tools", test::NativeJson(), "tools_plugin");
  test::WritePlugin(dir, "replies", test::NativeJson(), "replies_plugin");
  Load({"tools", "replies"});
  EXPECT_TRUE(Logged("info  plugin tools: run_lua at load: null"));
  // Plugins are loaded but no level runs, so the result is a null pointer. That differs from the
  // text "null", which a running level returns for nil and for errors.
  EXPECT_EQ(plugin_host::RunLua("return 1"), nullptr);

  fx.Start();
  // During the event callback the plugin is current, so its lines carry the id "tools" instead of
  // "?".
  manager.BroadcastEvent("Courtyard");
  EXPECT_TRUE(Logged("info  plugin tools: level Courtyard")) << fx.log.Text();
  EXPECT_TRUE(Logged("info  plugin tools: 2")) << fx.log.Text();
  // Called from inside a native function, the chunk runs inside that call.
  EXPECT_EQ(fx.Eval<int>("replies.run('return 20 + 1')"), 21);
  // A null chunk gives a null pointer even while a level runs.
  EXPECT_EQ(plugin_host::RunLua(nullptr), nullptr);

  sol::state other;
  other.open_libraries(sol::lib::base, sol::lib::string);
  const std::string binary = other.safe_script("return string.dump(load('return 1'))").get<std::string>();
  // A failing chunk still returns the text "null", so only the error column tells it from a chunk
  // that returns nothing. A vec3 becomes an object with x, y and z, and a table that contains
  // itself gets null at the place where the loop closes.
  const struct {
    std::string code;
    const char* result;
    const char* error;  // in the reported error, or null for none
  } cases[] = {
      {"return 1 + 1", "2", nullptr},
      {"return {a = {1, 2}, b = 'x', v = vec3(0, 0, 1)}", R"({"a":[1,2],"b":"x","v":{"x":0.0,"y":0.0,"z":1.0}})",
       nullptr},
      {"return 'caf\xc3\xa9'", "\"caf\xc3\xa9\"", nullptr},
      {"plugin_set = 5", "null", nullptr},
      {"return type(io) .. type(debug) .. type(package) .. type(loadfile)", R"("nilnilnilnil")", nullptr},
      {"local t = {} t.self = t return t", R"({"self":null})", nullptr},
      {"return (", "null", "plugin:1:"},
      {"error('boom')", "null", "plugin:1: boom"},
      {"return {[true] = 1}", "null", "table key"},
      {"return '\xff'", "null", "UTF-8"},
      {binary, "null", "binary"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    // Error lines pile up over the loop, so each case compares with the count before it: one more
    // if an error is expected, none otherwise.
    const std::size_t errors = fx.ErrorLines().size();
    // Passed as a C string, so the dumped chunk arrives only up to its first zero byte; the marker
    // at its start is enough for Lua to see it as binary.
    const char* result = plugin_host::RunLua(c.code.c_str());
    ASSERT_NE(result, nullptr);
    EXPECT_EQ(std::string(result), c.result);
    const auto lines = fx.ErrorLines();
    if (c.error) {
      ASSERT_EQ(lines.size(), errors + 1);
      EXPECT_EQ(lines.back().rfind("Script plugin run_lua: ", 0), 0u) << lines.back();
      EXPECT_NE(lines.back().find(c.error), std::string::npos) << lines.back();
    } else {
      EXPECT_EQ(lines.size(), errors) << (lines.empty() ? "" : lines.back());
    }
  }
  // Globals it sets are the level's globals.
  EXPECT_EQ(fx.Global<int>("plugin_set"), 5);
  // The HUD gets the same error without the "Script " that starts the log line.
  EXPECT_EQ(fx.context.level.hud.errors.back().rfind("plugin run_lua: ", 0), 0u);

  // Ending the level must remove the hook, or a plugin could still call into Lua state that is
  // gone. The fixture's destructor ends the level a second time, so a repeated call has to be
  // harmless.
  fx.scripts.EndLevel();
  EXPECT_FALSE(manager.HasRunLuaHook());
  EXPECT_EQ(plugin_host::RunLua("return 1"), nullptr);
}

TEST_F(PluginScripts, RequireSearchesPluginsThenTheLevelAndCaches) {
  test::WritePlugin(dir, "root/p1", "{}");
  test::WritePlugin(dir, "root/p2", "{}");
  // Each module returns a label of its own location, so the value from require tells which of
  // several files with the same name was chosen.
  auto module = [&](const std::string& path, const std::string& from) { dir.Write(path, "return '" + from + "'"); };
  module("root/p1/lua/m.lua", "p1/lua");
  module("root/p1/m.lua", "p1");
  module("root/p2/lua/shared.lua", "p2/lua");
  module("root/p1/shared.lua", "p1");
  module("level/scripts/shared.lua", "level/scripts");
  module("level/scripts/both.lua", "level/scripts");
  module("level/both.lua", "level");
  module("level/only.lua", "level");
  module("level/scripts/lib/util.lua", "lib/util");
  module("level/a.b.lua", "a.b");
  Load({"root"});
  fx.Start();
  // Every plugin folder comes before the level, and the level's scripts folder before the level
  // folder itself. So "shared" comes from p1 although p2/lua and level/scripts have one too.
  // Unlike in standard Lua, the dot in "a.b" is not turned into a folder separator.
  const struct {
    const char* name;
    const char* from;
  } cases[] = {{"m", "p1/lua"},   {"shared", "p1"},         {"both", "level/scripts"},
               {"only", "level"}, {"lib/util", "lib/util"}, {"a.b", "a.b"}};
  for (const auto& c : cases) {
    EXPECT_EQ(fx.Eval<std::string>(std::string("require('") + c.name + "')"), c.from) << c.name;
  }

  // Once per level: the same value again, the file not run again; nil results cached as true.
  dir.Write("level/counted.lua", "_G.runs = (_G.runs or 0) + 1 leaked = true return {}");
  dir.Write("level/nothing.lua", "_G.quiet = (_G.quiet or 0) + 1");
  // Two tables are equal in Lua only if they are the same object, so this shows that the cached
  // value itself is returned; runs counts how often the file was executed.
  EXPECT_TRUE(fx.Eval<bool>("require('counted') == require('counted') and runs == 1"));
  EXPECT_TRUE(fx.Eval<bool>("require('nothing') == true and require('nothing') == true and quiet == 1"));
  // A module's own globals stay in its environment.
  EXPECT_TRUE(fx.Eval<bool>("leaked == nil"));
  // Module errors: named after the file alone, not cached, so a later require tries again.
  dir.Write("level/scripts/failing.lua", "error('not yet')");
  // pcall returns false and then the message; select(2, ...) picks the message.
  EXPECT_EQ(fx.Eval<std::string>("select(2, pcall(require, 'failing'))"), "lua: error: failing.lua:1: not yet");
  dir.Write("level/scripts/failing.lua", "return 'fixed'");
  EXPECT_EQ(fx.Eval<std::string>("require('failing')"), "fixed");
  EXPECT_EQ(fx.Eval<std::string>("select(2, pcall(require, 'nope'))"),
            "lua: error: module 'nope' not found (in plugins or the level's scripts folder)");

  // A new level runs modules again.
  fx.Start();
  // A new level starts with fresh globals, so 1 means the file ran again: a cache kept from the
  // old level would leave runs nil, and kept globals would make it 2.
  EXPECT_TRUE(fx.Eval<bool>("require('counted') ~= nil and runs == 1"));
}

TEST_F(PluginScripts, RequireRefusesNamesOutsideItsFoldersAndLoops) {
  // Each file exists, so only the refusal keeps them from running.
  dir.Write("secret.lua", "return 'outside'");
  // The shortest loop, a module that requires itself. The next two files form a loop of two, which
  // is noticed when pong asks for ping while ping is still loading.
  dir.Write("level/scripts/selfish.lua", "return require('selfish')");
  dir.Write("level/scripts/ping.lua", "return require('pong')");
  dir.Write("level/scripts/pong.lua", "return require('ping')");
  fx.Start();
  // Given without ".lua", as require adds the extension; the full path would otherwise lead to the
  // file written above.
  const std::string absolute = (dir / "secret").string();
  // Covers absolute paths, parent steps with both kinds of slash, drive letters and network
  // shares. In the zero-byte case the length 17 is 4 for "only", 1 for the zero and 12 for the
  // rest; without it the string would end at "only".
  const struct {
    std::string name;
    const char* error;
  } cases[] = {
      {absolute, "refused"},
      {"../secret", "refused"},
      {"scripts/../../secret", "refused"},
      {"scripts\\..\\..\\secret", "refused"},
      {"C:/secret", "refused"},
      {"c:secret", "refused"},
      {"\\\\server\\share\\secret", "refused"},
      {std::string("only\0../../secret", 17), "refused"},
      {"selfish", "requires itself"},
      {"ping", "requires itself"},
  };
  for (const auto& c : cases) {
    // Handed over as a Lua global instead of being pasted into the code, so backslashes and the
    // zero byte arrive unchanged.
    fx.Lua()["name"] = c.name;
    const auto [ok, message] = fx.Lua().safe_script("return pcall(require, name)").get<std::tuple<bool, std::string>>();
    EXPECT_FALSE(ok) << c.name;
    EXPECT_NE(message.find(c.error), std::string::npos) << message;
    EXPECT_NE(message.find("module '"), std::string::npos) << message;
  }
  // Modules are source text only.
  sol::state other;
  other.open_libraries(sol::lib::base, sol::lib::string);
  dir.Write("level/scripts/compiled.lua", other.safe_script("return string.dump(load('return 1'))").get<std::string>());
  EXPECT_NE(fx.Eval<std::string>("select(2, pcall(require, 'compiled'))").find("binary"), std::string::npos);
  // A wrong or missing argument is an ordinary Lua error that pcall can catch.
  EXPECT_FALSE(fx.Eval<bool>("pcall(require, 5)"));
  EXPECT_FALSE(fx.Eval<bool>("pcall(require)"));
  // The loop left nothing behind: a fixed module loads.
  dir.Write("level/scripts/selfish.lua", "return 'fine'");
  EXPECT_EQ(fx.Eval<std::string>("require('selfish')"), "fine");
}

TEST_F(PluginScripts, PluginsListsEveryPluginInLoadOrder) {
  fx.Start();
  // With no plugins loaded the function still exists and returns an empty table, so scripts can
  // loop over it without a check.
  EXPECT_TRUE(fx.Eval<bool>("type(plugins()) == 'table' and #plugins() == 0"));

  test::WritePlugin(dir, "root/tools", test::NativeJson(R"("name": "Tools", "description": "Handy things")"),
                    "tools_plugin");
  test::WritePlugin(dir, "root/refused", test::NativeJson(), "refusing_plugin");
  test::WritePlugin(dir, "root/bare", "{}");
  Load({"root"});
  fx.Start();
  // The order is that of the folder names, not of writing: bare, refused, tools. A missing name
  // falls back to the id, a missing version or description is an empty string rather than nil, and
  // native is false for the refused library although its plugin.json names one.
  EXPECT_EQ(fx.Eval<std::string>("(function() local s = '' for i, p in ipairs(plugins()) do "
                                 "s = s .. p.id .. '|' .. p.name .. '|' .. p.version .. '|' .. p.description .. '|' "
                                 ".. tostring(p.native) .. ';' end return s end)()"),
            "bare|bare|||false;refused|refused|1.0||false;tools|Tools|1.0|Handy things|true;");
  EXPECT_TRUE(fx.Eval<bool>("plugins() ~= plugins()"));  // a new table each time
}

}  // namespace
}  // namespace qv
