// The script system's lifecycle: StartLevel builds a level's Lua state and instances, Update runs a
// frame of them, EndLevel tears everything down.
#include "script/ScriptSystem.h"

#include "script/GameContext.h"
#include "app/core/Log.h"
#include "scene/Scene.h"
#include "script/LuaJson.h"
#include "script/PluginManager.h"
#include "script/ScriptSystemImpl.h"

namespace qv {

ScriptSystem::ScriptSystem() : impl_(std::make_unique<Impl>()) {}

ScriptSystem::~ScriptSystem() { impl_->EndLevel(); }

void ScriptSystem::StartLevel(GameContext& context) { impl_->StartLevel(context); }
void ScriptSystem::EndLevel() { impl_->EndLevel(); }
void ScriptSystem::Update(float dt) { impl_->Update(dt); }
std::string ScriptSystem::SerializeGameState() { return impl_->SerializeGameState(); }
bool ScriptSystem::Running() const { return impl_->lua != nullptr; }

ScriptSystem::Impl::Impl() : random(std::random_device{}()) {
  limits.takeBack = [this](const std::vector<Entity>& roots) { TakeBackSpawns(roots); };
}

void ScriptSystem::Impl::StartLevel(GameContext& newContext) {
  EndLevel();
  context = &newContext;
  // The binding layer's defaults, with a message handler for protected calls that appends the
  // stack traceback to an error's text; memory and call time are limited.
  lua = NewLimitedState(limits);
  UseScriptMessageHandler(lua->lua_state());
  Bind();
  LimitCoroutines(lua->lua_state());
  propsCache = lua->create_table();
  (*lua)["player"] = Ent{context->playerEntity};
  // The `game` table carried from the previous level; anything but a JSON object is ignored.
  if (!context->carriedState.empty()) {
    const auto carried = nlohmann::json::parse(context->carriedState, nullptr, /*allow_exceptions=*/false,
                                               /*ignore_comments=*/false);
    if (carried.is_object()) (*lua)["game"] = JsonToLua(carried, *lua);
  }

  Scene& scene = *context->services.scene;
  if (!scene.sceneScript.empty()) CreateInstance(kNullEntity, "Scene script", scene.sceneScript);
  if (PluginManager* plugins = context->services.plugins) {
    for (const auto& plugin : plugins->Plugins()) {
      for (const Plugin::Script& script : plugin->scripts) CreateInstance(kNullEntity, script.name, script.source);
    }
    plugins->SetRunLuaHook([this](const char* code) { return RunPluginLua(code); });
  }
  for (const auto& [name, source] : context->testScripts) CreateInstance(kNullEntity, name, source);
  // Newest Script component first, the registry's own order; templates only run when cloned.
  std::vector<Entity> scripted;
  for (Entity e : scene.registry.View<Script>(Exclude<Template>)) scripted.push_back(e);
  for (Entity e : scripted) {
    // An earlier chunk may have changed the registry; take the component anew, by value.
    const Script* script = scene.registry.TryGet<Script>(e);
    if (!script) continue;
    const Script copy = *script;
    CreateInstance(e, copy.name, copy.source);
  }

  // Instances appended by an `on_start` are visited too; they were started already.
  for (std::size_t i = 0; i < instances.size(); ++i) StartInstance(instances[i]);
  Log(kLogInfo, "Scripts: %zu running", instances.size());
}

void ScriptSystem::Impl::EndLevel() {
  if (!lua) return;
  if (context->services.plugins) context->services.plugins->SetRunLuaHook(nullptr);
  moduleCache.reset();
  modulesLoading.clear();
  instances.clear();
  entityIndex.clear();
  timers.clear();
  pendingDestroy.clear();
  propsCache.reset();
  lua.reset();
}

void ScriptSystem::Impl::Update(float dt) {
  if (!lua) return;
  const float now = context->gameTime;
  // `time` is looked up anew: scripts may replace it, or guard it with metamethods.
  auto publishTime = [](lua_State* L) {
    if (lua_getglobal(L, "time") == LUA_TTABLE) {
      lua_pushvalue(L, 1);
      lua_setfield(L, -2, "now");
      lua_pushvalue(L, 2);
      lua_setfield(L, -2, "delta");
    }
    return 0;
  };
  lua_pushnumber(lua->lua_state(), now);
  lua_pushnumber(lua->lua_state(), dt);
  if (auto error = RunProtected(publishTime, 2, 0)) ReportError("time", *error);

  // Timers added while these run wait for the next Update, even when already due.
  std::vector<ScriptTimer> due;
  TakeDueTimers(now, due);
  for (const ScriptTimer& timer : due) {
    if (auto error = ProtectedCall(timer.function)) ReportError("after()", *error);
  }

  // Instances created during this loop are updated in the same frame.
  for (std::size_t i = 0; i < instances.size(); ++i) {
    ScriptInstance& instance = instances[i];
    if (instance.failed || !instance.onUpdate) continue;
    if (IsNull(instance.entity)) {
      CallHook(instance, instance.onUpdate, dt);
    } else if (context->services.scene->registry.Valid(instance.entity)) {
      CallHook(instance, instance.onUpdate, Ent{instance.entity}, dt);
    }
  }

  // Destroyed only now, so every on_update of the frame saw the same entities.
  DestroyPending();
}

void ScriptSystem::Impl::DestroyPending() {
  std::vector<Entity> destroy = std::move(pendingDestroy);
  pendingDestroy.clear();
  for (Entity e : destroy) DestroyTree(e);
}

std::string ScriptSystem::Impl::SerializeGameState() {
  if (!lua) return {};
  auto readGame = [](lua_State* L) {
    lua_getglobal(L, "game");
    return 1;
  };
  if (auto error = RunProtected(readGame, 0, 1)) {
    ReportError("game", *error);
    return {};
  }
  sol::object game = sol::stack::pop<sol::object>(lua->lua_state());
  if (game.get_type() == sol::type::lua_nil) return {};
  // Compact, non-ASCII unescaped; invalid UTF-8 in a string is replaced rather than losing it.
  auto dump = [](const nlohmann::json& json) {
    return json.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  };
  try {
    return dump(LuaToJson(game));
  } catch (const std::exception& e) {
    if (game.get_type() != sol::type::table) {
      ReportError("game", e.what());
      return {};
    }
    // One bad member must not cost the next level all of `game`: carry the members that
    // convert on their own, and name the ones left behind.
    std::vector<std::string> dropped;
    nlohmann::json carried = LuaTableMembersToJson(game, dropped);
    std::string names;
    for (const std::string& name : dropped) names += (names.empty() ? "" : ", ") + name;
    ReportError("game", names.empty() ? std::string(e.what())
                                      : std::string(e.what()) + "; left out of the next level: " + names);
    return dump(carried);
  }
}

}  // namespace qv
