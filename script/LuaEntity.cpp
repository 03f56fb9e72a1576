// The Lua `Entity` type: a handle to one entity of the running level. Scripts cannot make one;
// values come from the API. Every member checks liveness first and gives a neutral result for
// an entity that is gone. This file holds the identity, the hierarchy, the custom properties and
// calls into the entity's own script; the other member groups have files of their own.
#include <lua.hpp>
#include <nlohmann/json.hpp>
#include <type_traits>

#include "scene/Scene.h"
#include "script/GameContext.h"
#include "script/LuaBindings.h"
#include "script/LuaJson.h"
#include "script/ScriptSystemImpl.h"
#include "sim/PhysicsWorld.h"

namespace qv {

bool ScriptSystem::Impl::IsAncestorOrSelf(Entity ancestor, Entity entity) const {
  const Registry& registry = context->services.scene->registry;
  Entity e = entity;
  for (int step = 0; step <= Scene::kMaxParentDepth && !IsNull(e); ++step) {
    if (e == ancestor) return true;
    const Parent* parent = registry.TryGet<Parent>(e);
    if (!parent || !registry.Valid(parent->entity)) return false;
    e = parent->entity;
  }
  return false;
}

void ScriptSystem::Impl::BindEntity() {
  Registry& registry = context->services.scene->registry;
  // Every entity is created with a name; an alive one without (removed by hand) reads as "".
  auto nameOf = [&registry](Entity e) {
    const auto* name = registry.TryGet<NameComponent>(e);
    return name ? name->name : std::string();
  };
  sol::usertype<Ent> type = lua->new_usertype<Ent>(
      "Entity", sol::no_constructor,
      // Identity, not liveness: all 32 bits, index and version.
      sol::meta_function::equal_to, [](const Ent& a, const Ent& b) { return a.entity == b.entity; },
      sol::meta_function::to_string,
      [this, nameOf](const Ent& e) {
        return IsAlive(e.entity) ? "Entity(" + nameOf(e.entity) + ")" : std::string("Entity(destroyed)");
      });

  static_assert(std::is_trivially_destructible_v<Ent>);
  DropFinalizer(lua->lua_state(), sol::usertype_traits<Ent>::metatable().c_str());

  type["valid"] = sol::property([this](const Ent& e) { return IsAlive(e.entity); });
  type["name"] =
      sol::property([this, nameOf](const Ent& e) { return IsAlive(e.entity) ? nameOf(e.entity) : std::string(); });
  // These two compare the identifier only: a destroyed player entity is still the player.
  type["is_player"] = sol::property([this](const Ent& e) { return e.entity == context->playerEntity; });
  type["on_ground"] = sol::property([this](const Ent& e) {
    return e.entity == context->playerEntity && context->services.physics &&
           context->services.physics->CharacterOnGround();
  });
  type["held"] = sol::property([this](const Ent& e) {
    return IsAlive(e.entity) && context->services.physics && context->services.physics->HeldEntity() == e.entity;
  });
  type["net_id"] = sol::property([this, &registry](const Ent& e) -> std::uint32_t {
    const Replicated* replicated = IsAlive(e.entity) ? registry.TryGet<Replicated>(e.entity) : nullptr;
    return replicated ? replicated->networkId : 0;
  });

  // Direct children only, in the Parent storage's order, not tested for liveness.
  type["children"] = [this](const Ent& e) {
    sol::table children = lua->create_table();
    if (!IsAlive(e.entity)) return children;
    int next = 1;
    for (Entity child : ChildrenOf(e.entity)) children[next++] = Ent{child};
    return children;
  };
  // Exact names only (no duplicate suffix); any depth; never the entity itself.
  type["find_child"] = [this, &registry](const Ent& e, const std::string& name) {
    if (!IsAlive(e.entity)) return PushEntity(kNullEntity);
    for (Entity candidate : registry.View<NameComponent>()) {
      if (candidate == e.entity || registry.Get<NameComponent>(candidate).name != name) continue;
      const Parent* parent = registry.TryGet<Parent>(candidate);
      if (parent && IsAncestorOrSelf(e.entity, parent->entity)) return PushEntity(candidate);
    }
    return PushEntity(kNullEntity);
  };
  type["parent"] = sol::property([this, &registry](const Ent& e) {
    const Parent* parent = IsAlive(e.entity) ? registry.TryGet<Parent>(e.entity) : nullptr;
    return PushEntity(parent && registry.Valid(parent->entity) ? parent->entity : kNullEntity);
  });
  // One table per entity and level, shared by every script; never written back.
  type["props"] = sol::property([this, &registry](const Ent& e) -> sol::object {
    if (!IsAlive(e.entity)) return sol::make_object(lua->lua_state(), sol::lua_nil);
    sol::table cache = sol::table(propsCache);
    const auto key = static_cast<lua_Integer>(static_cast<std::uint32_t>(e.entity));
    if (sol::object cached = cache.raw_get<sol::object>(key);
        cached.valid() && cached.get_type() != sol::type::lua_nil) {
      return cached;
    }
    sol::object props = lua->create_table();
    if (const CustomProps* custom = registry.TryGet<CustomProps>(e.entity)) {
      const nlohmann::json json = nlohmann::json::parse(custom->json, nullptr, /*allow_exceptions=*/false);
      if (json.is_object()) props = JsonToLua(json, *lua);
    }
    cache.raw_set(key, props);
    return props;
  });

  // Queued, not destroyed: the entity stays alive for every script until the end of the
  // frame's updates (or of the interaction that queued it).
  type["destroy"] = [this](const Ent& e) {
    if (IsAlive(e.entity)) pendingDestroy.push_back(e.entity);
  };
  type["clone"] = [this](const Ent& e) {
    return PushEntity(IsAlive(e.entity) ? CloneForScript(e.entity, std::nullopt, "clone") : kNullEntity);
  };
  // Keeps the world pose. A parent below the entity would close a loop of Parent links that
  // every walk up or down the tree would follow, so it is refused.
  type["set_parent"] = [this, &registry](const Ent& e, sol::object parent) {
    if (!IsAlive(e.entity)) return;
    Scene& scene = *context->services.scene;
    const Entity p = parent.is<Ent>() ? parent.as<Ent>().entity : kNullEntity;
    const glm::mat4 world = scene.WorldMatrix(e.entity);
    if (IsAlive(p)) {
      if (IsAncestorOrSelf(e.entity, p)) {
        ReportError("set_parent", "an entity cannot hang below itself or its own descendant; ignored");
        return;
      }
      registry.Emplace<Parent>(e.entity, Parent{p});
    } else {
      registry.Remove<Parent>(e.entity);
    }
    scene.SetWorldMatrix(e.entity, world);
  };
  // The first result of a function of the entity's own script. Its error is reported under that
  // script's name and stays there: the caller gets nil, and the called script keeps running.
  type["call"] = [this](const Ent& e, const std::string& name, sol::variadic_args args) -> sol::object {
    lua_State* L = lua->lua_state();
    const auto nil = sol::make_object(L, sol::lua_nil);
    ScriptInstance* instance = IsAlive(e.entity) ? FindInstance(e.entity) : nullptr;
    if (!instance || instance->failed) return nil;
    sol::object function;
    std::optional<std::string> error = LookUp(*instance, name, function);
    if (!error && (!function.valid() || function.get_type() == sol::type::lua_nil)) return nil;
    if (!error) {
      const ProtectedFunction call = MakeProtected(function);
      const int extra = static_cast<int>(args.size());
      luaL_checkstack(L, extra + 2, "too many arguments");
      call.function.push(L);
      sol::stack::push(L, Ent{e.entity});
      for (int i = 0; i < extra; ++i) lua_pushvalue(L, args.stack_index() + i);
      error = CallOnStack(call.handler, extra + 1, 1);
      if (!error) return sol::stack::pop<sol::object>(L);
    }
    ReportError(instance->name, *error);
    return nil;
  };
}

}  // namespace qv
