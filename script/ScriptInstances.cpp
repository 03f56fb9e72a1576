// Script instances: loading a script into its own environment, its hooks, protected calls,
// error reporting and the `after` timers.
#include <lua.hpp>

#include "script/GameContext.h"
#include "app/core/Log.h"
#include "scene/Scene.h"
#include "script/LuaBindings.h"
#include "script/ScriptSystemImpl.h"

namespace qv {
namespace {

/// The recent-error list of the context keeps this many, oldest first.
constexpr std::size_t kRecentScriptErrors = 6;

/// Hook names in ScriptInstance's order.
constexpr const char* kHookNames[] = {"on_start", "on_update", "on_trigger_enter", "on_trigger_exit", "on_interact"};
constexpr int kHookCount = 5;

}  // namespace

std::string LuaErrorText(lua_State* L, int index) {
  // Numbers convert to text as Lua's own error reporting does.
  if (lua_type(L, index) == LUA_TSTRING || lua_type(L, index) == LUA_TNUMBER) return lua_tostring(L, index);
  // Anything else (error{code = 3}, an object) has no text of its own; its type and what
  // tostring makes of it still tell the script's author which error it was. A __tostring that
  // fails itself leaves the type alone.
  index = lua_absindex(L, index);
  std::string text = std::string("unknown exception (") + luaL_typename(L, index) + " value";
  lua_pushcfunction(L, [](lua_State* state) {
    luaL_tolstring(state, 1, nullptr);
    return 1;
  });
  lua_pushvalue(L, index);
  if (lua_pcall(L, 1, 1, 0) == LUA_OK && lua_type(L, -1) == LUA_TSTRING) text += std::string(" ") + lua_tostring(L, -1);
  lua_pop(L, 1);
  return text + ")";
}

namespace {

// The message handler of every protected call into the scripts: the error's text (see
// LuaErrorText, so a table raised as an error still says what it was), then the traceback.
int ScriptMessageHandler(lua_State* L) {
  const std::string text = LuaErrorText(L, 1);
  luaL_traceback(L, L, text.c_str(), 1);
  return 1;
}

}  // namespace

void UseScriptMessageHandler(lua_State* L) {
  lua_pushcfunction(L, &ScriptMessageHandler);
  sol::protected_function::set_default_handler(sol::reference(L, -1));
  lua_pop(L, 1);
}

ProtectedFunction ScriptSystem::Impl::MakeProtected(const sol::object& value) const {
  lua_State* L = lua->lua_state();
  return {sol::reference(L, value), sol::protected_function::get_default_handler(L)};
}

std::optional<std::string> ScriptSystem::Impl::CallOnStack(const sol::reference& handler, int argCount,
                                                           int resultCount) {
  lua_State* L = lua->lua_state();
  const int functionIndex = lua_gettop(L) - argCount;
  handler.push(L);
  lua_insert(L, functionIndex);
  std::optional<std::string> error;
  ScriptCallScope timed(limits);
  if (lua_pcall(L, argCount, resultCount, functionIndex) != LUA_OK) {
    error = LuaErrorText(L, -1);
    lua_pop(L, 1);
  }
  lua_remove(L, functionIndex);
  return error;
}

bool ScriptSystem::Impl::CreateInstance(Entity entity, const std::string& name, std::string_view source) {
  lua_State* L = lua->lua_state();
  sol::environment environment(L, sol::create, lua->globals());

  // "@name" makes Lua's messages and tracebacks read "name:line:".
  const std::string chunkName = "@" + name;
  if (LoadSourceText(L, source, chunkName.c_str()) != LUA_OK) {
    // A syntax error: no traceback, the chunk never ran.
    const std::string error = LuaErrorText(L, -1);
    lua_pop(L, 1);
    ReportError(name, error);
    return false;
  }
  environment.push(L);
  lua_setupvalue(L, -2, 1);  // a main chunk's first upvalue is its _ENV
  const sol::reference handler = sol::protected_function::get_default_handler(L);
  if (auto error = CallOnStack(handler, 0)) {
    ReportError(name, *error);
    ReportStopped(name);
    return false;
  }

  // Read through the environment's metatable, so a global of the same name counts too. The
  // read is protected: a script may give the global table an __index that raises (a "strict"
  // module), and that must stay a script error.
  auto readHooks = [](lua_State* state) {
    for (const char* key : kHookNames) lua_getfield(state, 1, key);
    return kHookCount;
  };
  environment.push(L);
  if (auto error = RunProtected(readHooks, 1, kHookCount)) {
    ReportError(name, *error);
    ReportStopped(name);
    return false;
  }
  ProtectedFunction hooks[kHookCount];
  for (int i = 0; i < kHookCount; ++i) {
    const int index = -kHookCount + i;
    if (!lua_isnil(L, index)) hooks[i] = {sol::reference(L, index), handler};
  }
  lua_pop(L, kHookCount);

  ScriptInstance instance;
  instance.entity = entity;
  instance.name = name;
  instance.onStart = std::move(hooks[0]);
  instance.onUpdate = std::move(hooks[1]);
  instance.onTriggerEnter = std::move(hooks[2]);
  instance.onTriggerExit = std::move(hooks[3]);
  instance.onInteract = std::move(hooks[4]);
  if (!IsNull(entity)) environment["self"] = Ent{entity};
  instance.environment = std::move(environment);

  if (!IsNull(entity)) entityIndex[entity] = instances.size();
  instances.push_back(std::move(instance));
  return true;
}

void ScriptSystem::Impl::StartInstance(ScriptInstance& instance) {
  if (instance.started) return;
  instance.started = true;
  if (IsNull(instance.entity)) {
    CallHook(instance, instance.onStart);
  } else {
    CallHook(instance, instance.onStart, Ent{instance.entity});
  }
}

void ScriptSystem::Impl::StartEntityScript(Entity entity) {
  if (!lua || entityIndex.count(entity)) return;
  const Script* script = context->services.scene->registry.TryGet<Script>(entity);
  if (!script) return;
  const Script copy = *script;
  if (CreateInstance(entity, copy.name, copy.source)) StartInstance(instances.back());
}

void ScriptSystem::Impl::ReportError(const std::string& name, const std::string& message) {
  const std::string text = name + ": " + message;
  Log(kLogError, "Script %s", text.c_str());
  if (!context) return;
  auto& errors = context->level.hud.errors;
  errors.push_back(text);
  if (errors.size() > kRecentScriptErrors) errors.erase(errors.begin(), errors.end() - kRecentScriptErrors);
}

void ScriptSystem::Impl::ReportStopped(const std::string& name) {
  Log(kLogWarn, "Script %s stopped after an error", name.c_str());
}

sol::object ScriptSystem::Impl::PushEntity(Entity entity) {
  if (IsNull(entity)) return sol::make_object(lua->lua_state(), sol::lua_nil);
  return sol::make_object(lua->lua_state(), Ent{entity});
}

ScriptInstance* ScriptSystem::Impl::FindInstance(Entity entity) {
  auto it = entityIndex.find(entity);
  return it == entityIndex.end() ? nullptr : &instances[it->second];
}

void ScriptSystem::Impl::TakeDueTimers(float now, std::vector<ScriptTimer>& run) {
  std::size_t kept = 0;
  for (std::size_t i = 0; i < timers.size(); ++i) {
    if (timers[i].due <= now) {
      run.push_back(std::move(timers[i]));
    } else {
      if (kept != i) timers[kept] = std::move(timers[i]);
      ++kept;
    }
  }
  timers.resize(kept);
}

}  // namespace qv
