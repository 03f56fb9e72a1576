// Calls from the rest of the program into the scripts outside the frame tick: triggers, the
// player's use action, named functions, network events, and the entity trees that multiplayer
// and world streaming create and remove.
#include <lua.hpp>

#include "app/core/Log.h"
#include "scene/Scene.h"
#include "script/GameContext.h"
#include "script/LuaJson.h"
#include "script/ScriptConventions.h"
#include "script/ScriptSystemImpl.h"
#include "sim/PhysicsWorld.h"

namespace qv {
namespace {

/// The event's arguments as Lua values: the elements of an array, the member values of an
/// object (in key order), nothing for null, else the value itself.
std::vector<sol::object> EventArguments(const nlohmann::json& arguments, sol::state_view lua) {
  std::vector<sol::object> values;
  if (arguments.is_null()) return values;
  if (arguments.is_array() || arguments.is_object()) {
    values.reserve(arguments.size());
    for (const auto& value : arguments) values.push_back(JsonToLua(value, lua));
  } else {
    values.push_back(JsonToLua(arguments, lua));
  }
  return values;
}

}  // namespace

std::optional<std::string> ScriptSystem::Impl::LookUp(ScriptInstance& instance, const std::string& name,
                                                      sol::object& out) {
  lua_State* L = lua->lua_state();
  auto read = [](lua_State* state) {
    lua_gettable(state, 1);
    return 1;
  };
  instance.environment.push(L);
  lua_pushlstring(L, name.data(), name.size());
  if (auto error = RunProtected(read, 2, 1)) return error;
  out = sol::stack::pop<sol::object>(L);
  return std::nullopt;
}

void ScriptSystem::OnTrigger(const TriggerEvent& event) {
  Impl& s = *impl_;
  if (!s.lua) return;
  ScriptInstance* instance = s.FindInstance(event.sensor);
  if (!instance) return;
  const ProtectedFunction& hook = event.entered ? instance->onTriggerEnter : instance->onTriggerExit;
  s.CallHook(*instance, hook, Ent{event.sensor}, s.PushEntity(event.other));
}

void ScriptSystem::Interact(Entity entity) {
  Impl& s = *impl_;
  if (!s.lua) return;
  if (ScriptInstance* instance = s.FindInstance(entity)) {
    s.CallHook(*instance, instance->onInteract, Ent{entity}, s.PushEntity(s.context->playerEntity));
  }
  s.DestroyPending();
}

bool ScriptSystem::InteractPrompt(Entity entity, std::string* prompt) {
  Impl& s = *impl_;
  if (!s.lua) return false;
  ScriptInstance* instance = s.FindInstance(entity);
  if (!instance || instance->failed || !instance->onInteract) return false;
  if (!prompt) return true;
  // Asked every frame: a lookup that raises gives the default rather than an error per frame.
  sol::object value;
  const bool read = !s.LookUp(*instance, "prompt", value);
  *prompt = read && value.get_type() == sol::type::string ? value.as<std::string>() : "Use";
  return true;
}

void ScriptSystem::CallFunction(Entity entity, const std::string& name) {
  Impl& s = *impl_;
  if (!s.lua) return;
  ScriptInstance* instance = s.FindInstance(entity);
  if (!instance || instance->failed) return;
  // Reported, but the instance keeps its hooks: a failing on_break must not stop the object.
  sol::object function;
  std::optional<std::string> error = s.LookUp(*instance, name, function);
  if (!error && function.valid() && function.get_type() != sol::type::lua_nil) {
    error = s.ProtectedCall(s.MakeProtected(function), Ent{entity});
  }
  if (error) s.ReportError(instance->name, *error);
}

void ScriptSystem::FireEvent(const std::string& name, const nlohmann::json& arguments) {
  Impl& s = *impl_;
  if (!s.lua) return;
  // Converted once: every script sees the same values, a table argument is one shared table.
  const std::vector<sol::object> values = EventArguments(arguments, *s.lua);
  const Registry& registry = s.context->services.scene->registry;
  // Scripts a handler creates do not receive the event that created them.
  const std::size_t count = s.instances.size();
  for (std::size_t i = 0; i < count; ++i) {
    ScriptInstance& instance = s.instances[i];
    if (instance.failed || (!IsNull(instance.entity) && !registry.Valid(instance.entity))) continue;
    sol::object function;
    if (auto error = s.LookUp(instance, name, function)) {
      instance.failed = true;
      s.ReportError(instance.name, *error);
      continue;
    }
    if (!function.valid() || function.get_type() == sol::type::lua_nil) continue;
    const ProtectedFunction hook = s.MakeProtected(function);
    if (IsNull(instance.entity)) {
      s.CallHook(instance, hook, values);
    } else {
      s.CallHook(instance, hook, Ent{instance.entity}, values);
    }
  }
}

void ScriptSystem::DestroyEntity(Entity entity) {
  if (impl_->lua) impl_->DestroyTree(entity);
}

Entity ScriptSystem::SpawnReplicatedClone(const std::string& name, const glm::vec3& position,
                                          const glm::quat& rotation) {
  Impl& s = *impl_;
  if (!s.lua) return kNullEntity;
  const Entity source = s.context->services.scene->FindEntity(name);
  if (IsNull(source)) return kNullEntity;
  const Entity clone = s.CloneEntity(source, EngineToScript(position));
  if (IsNull(clone)) return kNullEntity;
  s.context->services.scene->registry.Get<Transform>(clone).rotation = rotation;
  PhysicsWorld* physics = s.context->services.physics;
  if (physics && physics->IsDynamic(clone)) physics->SetBodyTransform(clone, position, rotation);
  return clone;
}

Entity ScriptSystem::SpawnReplicatedModel(const std::string& path, const glm::vec3& position, const glm::quat& rotation,
                                          std::vector<Entity>* parts) {
  Impl& s = *impl_;
  if (!s.lua) return kNullEntity;
  // A peer names this path: it may only reach inside the level's folder.
  if (!IsPeerRelativePath(path)) {
    Log(kLogWarn, "Ignored model %s from the network: only relative paths without .. are loaded", path.c_str());
    return kNullEntity;
  }
  Transform pose;
  pose.position = position;
  pose.rotation = rotation;
  return s.SpawnModel(path, pose, /*forNetwork=*/true, parts);
}

Entity ScriptSystem::AttachStreamedCell(PreparedGltf& prepared, const std::string& name) {
  Impl& s = *impl_;
  if (!s.lua) return kNullEntity;
  Scene& scene = *s.context->services.scene;
  const Entity root = scene.CreateEntity(name);
  if (IsNull(root)) return kNullEntity;
  std::vector<Entity> topLevel;
  if (s.context->services.importPrepared) topLevel = s.context->services.importPrepared(prepared, root);
  return s.FinishSpawn(root, topLevel, /*forNetwork=*/false);
}

}  // namespace qv
