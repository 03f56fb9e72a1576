// docs/lua-api.md against the API a level's Lua state really has: every global the game adds to
// Lua's standard libraries, every member of its tables, of `Entity` and of `vec3`, and every hook
// the game calls, must have a heading there, and every heading must name something that exists.
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>

#include "tests/script/ScriptFixture.h"
#include "tests/support/DocNames.h"

namespace qv {
namespace {

const std::filesystem::path kSourceRoot = QV_TEST_SOURCE_DIR;

/// The keys of the global table of a state with only Lua's own libraries, opened as the game
/// opens them.
std::set<std::string> StandardGlobals() {
  sol::state plain;
  plain.open_libraries(sol::lib::base, sol::lib::math, sol::lib::string, sol::lib::table, sol::lib::coroutine,
                       sol::lib::os, sol::lib::utf8);
  std::set<std::string> names;
  for (const auto& [key, value] : plain.globals()) {
    if (key.get_type() == sol::type::string) names.insert(key.as<std::string>());
  }
  return names;
}

/// The members sol2 holds for a usertype: its storage's string keys, without the metamethods.
template <class T>
std::set<std::string> UsertypeMembers(lua_State* L) {
  std::set<std::string> names;
  auto storage = sol::u_detail::maybe_get_usertype_storage<T>(L);
  if (!storage) return names;
  for (const auto& entry : storage->string_keys) {
    const std::string name(entry.first);
    if (name.rfind("__", 0) != 0) names.insert(name);
  }
  return names;
}

/// Every name a script can reach that the game (not Lua) provides, written as docs/lua-api.md
/// writes it: "find", "camera.set", "Entity.position", "vec3.length"; a global table without
/// members by its own name ("game").
std::set<std::string> RegisteredNames(test::ScriptFixture& level) {
  sol::state& lua = level.Lua();
  const std::set<std::string> standard = StandardGlobals();
  std::set<std::string> names;
  for (const auto& [key, value] : lua.globals()) {
    if (key.get_type() != sol::type::string) continue;
    const std::string name = key.as<std::string>();
    // sol2 keeps tables of its own under "sol.<type>..." names; no script uses them.
    if (standard.count(name) || name.rfind("sol.", 0) == 0) continue;
    if (name == "Entity" || name == "vec3") continue;  // usertypes: their members come below
    if (value.get_type() == sol::type::table) {
      bool members = false;
      for (const auto& [member, memberValue] : value.as<sol::table>()) {
        if (member.get_type() != sol::type::string) continue;
        names.insert(name + "." + member.as<std::string>());
        members = true;
      }
      if (members) continue;
    }
    names.insert(name);
  }
  for (const std::string& member : UsertypeMembers<Ent>(lua.lua_state())) names.insert("Entity." + member);
  for (const std::string& member : UsertypeMembers<glm::vec3>(lua.lua_state())) names.insert("vec3." + member);
  return names;
}

/// The hooks the engine calls by name: the instance hooks, the breakable's and the network's.
std::set<std::string> EngineHookNames() {
  const auto found =
      test::SourceLiterals(kSourceRoot, {"script/ScriptInstances.cpp", "sim/Destruction.cpp", "net/NetEvent.cpp"},
                           std::regex("\"(on_[a-z_]+)\""));
  std::set<std::string> names;
  for (const auto& [name, files] : found) names.insert(name);
  return names;
}

std::set<std::string> Missing(const std::set<std::string>& wanted, const std::set<std::string>& present) {
  std::set<std::string> missing;
  for (const std::string& name : wanted) {
    if (!present.count(name)) missing.insert(name);
  }
  return missing;
}

TEST(LuaApiDocs, EveryRegisteredNameIsDocumentedAndEveryDocumentedNameExists) {
  test::ScriptFixture level;
  level.Start();
  level.Frame();  // `time` gets its fields in the first frame
  const std::set<std::string> registered = RegisteredNames(level);
  // The lists must be real: a change in the binding layer that empties them must not pass.
  ASSERT_TRUE(registered.count("find") && registered.count("camera.set") && registered.count("Entity.position") &&
              registered.count("vec3.length") && registered.count("time.now"))
      << test::JoinNames(registered);

  const std::string markdown = test::ReadTextFile(kSourceRoot / "docs/lua-api.md");
  ASSERT_FALSE(markdown.empty()) << "docs/lua-api.md is missing";
  auto sections = test::HeadingNamesBySection(markdown);
  const std::set<std::string> hooks = sections["Hooks"];
  sections.erase("Hooks");
  std::set<std::string> documented;
  for (const auto& [section, names] : sections) documented.insert(names.begin(), names.end());

  // Standard names the game replaces (print, load) are documented and exist; the check below
  // only asks that every documented name is there.
  sol::state& lua = level.Lua();
  std::set<std::string> present = registered;
  for (const std::string& name : documented) {
    if (name.find('.') == std::string::npos && lua[name].get_type() != sol::type::lua_nil) present.insert(name);
  }
  EXPECT_EQ(Missing(registered, documented), std::set<std::string>())
      << "registered in Lua but not documented in docs/lua-api.md";
  EXPECT_EQ(Missing(documented, present), std::set<std::string>())
      << "documented in docs/lua-api.md but not registered in Lua";

  const std::set<std::string> engineHooks = EngineHookNames();
  ASSERT_TRUE(engineHooks.count("on_update") && engineHooks.count("on_break")) << test::JoinNames(engineHooks);
  EXPECT_EQ(Missing(engineHooks, hooks), std::set<std::string>()) << "hooks the game calls but docs do not list";
  EXPECT_EQ(Missing(hooks, engineHooks), std::set<std::string>()) << "hooks the docs list but the game never calls";
}

}  // namespace
}  // namespace qv
