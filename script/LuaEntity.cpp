// The Lua `Entity` type: a handle to one entity of the running level. Scripts cannot make one;
// values come from the API. Every member checks liveness first and gives a neutral result for
// an entity that is gone.
#include "script/GameContext.h"
#include "scene/Scene.h"
#include "script/ScriptSystemImpl.h"

namespace qv {

void ScriptSystem::Impl::BindEntity() {
  // Every entity is created with a name; an alive one without (removed by hand) reads as "".
  auto nameOf = [this](Entity e) {
    const auto* name = context->services.scene->registry.TryGet<NameComponent>(e);
    return name ? name->name : std::string();
  };
  lua->new_usertype<Ent>(
      "Entity", sol::no_constructor,
      // Identity, not liveness: all 32 bits, index and version.
      sol::meta_function::equal_to, [](const Ent& a, const Ent& b) { return a.entity == b.entity; },
      sol::meta_function::to_string,
      [this, nameOf](const Ent& e) {
        return IsAlive(e.entity) ? "Entity(" + nameOf(e.entity) + ")" : std::string("Entity(destroyed)");
      },
      "valid", sol::property([this](const Ent& e) { return IsAlive(e.entity); }),
      "name", sol::property([this, nameOf](const Ent& e) { return IsAlive(e.entity) ? nameOf(e.entity) : std::string(); }),
      // Queued, not destroyed: the entity stays alive for every script until the end of the
      // frame's updates (or of the interaction that queued it).
      "destroy", [this](const Ent& e) {
        if (IsAlive(e.entity)) pendingDestroy.push_back(e.entity);
      });
}

}  // namespace qv
