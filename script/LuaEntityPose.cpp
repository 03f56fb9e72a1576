// The transform members of the Lua `Entity`: world position and rotation, local scale, the
// world directions of its axes, visibility, and moving, turning and aiming it. Poses are read
// and written through the Transform chain (Scene::WorldMatrix), not the cached WorldTransform,
// so a value written is read back at once.
#include <cmath>
#include <glm/geometric.hpp>
#include <utility>
#include <glm/gtc/quaternion.hpp>

#include "scene/Scene.h"
#include "script/GameContext.h"
#include "script/ScriptConventions.h"
#include "script/ScriptSystemImpl.h"

namespace qv {
namespace {

/// Shorter look_at distances (m) give no direction: the entity keeps its rotation.
constexpr float kMinLookDistance = 0.00001f;
/// Squared length below which the side axis of a look-at basis is degenerate (the target lies
/// straight above or below).
constexpr float kMinSideLength2 = 0.00001f;

/// The engine rotation whose -Z axis (the entity's forward) points along the unit vector `u`,
/// with +Y as near the engine's up as the direction allows. Looking straight up or down, the
/// basis takes engine -Z as its up instead, so the rotation stays valid.
glm::quat LookRotation(const glm::vec3& u) {
  const glm::vec3 z = -u;
  glm::vec3 x = glm::cross(glm::vec3(0.0f, 1.0f, 0.0f), z);
  if (glm::dot(x, x) < kMinSideLength2) x = glm::cross(glm::vec3(0.0f, 0.0f, -1.0f), z);
  x = glm::normalize(x);
  const glm::mat3 basis(x, glm::cross(z, x), z);
  return glm::normalize(glm::quat_cast(basis));
}

bool Finite(const glm::vec3& v) { return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z); }

}  // namespace

void ScriptSystem::Impl::WritePosition(Entity entity, const glm::vec3& position, const char* where) {
  if (!SetWorldPosition(entity, position)) ReportError(where, "the position must be finite numbers; ignored");
}

glm::vec3 ScriptSystem::Impl::ScriptWorldRotation(Entity entity) const {
  if (!IsAlive(entity)) return glm::vec3(0.0f);
  return QuatToScriptRotation(RotationFromMatrix(context->services.scene->WorldMatrix(entity)));
}

void ScriptSystem::Impl::WriteRotation(Entity entity, const glm::vec3& angles) {
  if (!CheckFinite("rotation", "the angles", {angles.x, angles.y, angles.z})) return;
  if (IsAlive(entity)) SetWorldRotation(entity, ScriptRotationToQuat(angles));
}

void ScriptSystem::Impl::BindEntityPose() {
  Scene& scene = *context->services.scene;
  Registry& registry = scene.registry;
  sol::usertype<Ent> type = (*lua)["Entity"];

  type["position"] =
      sol::property([this](const Ent& e) { return WorldPosition(e.entity); },
                    [this](const Ent& e, const glm::vec3& v) { WritePosition(e.entity, v, "position"); });
  type["rotation"] = sol::property([this](const Ent& e) { return ScriptWorldRotation(e.entity); },
                                   [this](const Ent& e, const glm::vec3& v) { WriteRotation(e.entity, v); });
  // The entity's own scale: a scale has no direction, so only its second and third components
  // swap. A body keeps its collider.
  type["scale"] = sol::property(
      [this, &registry](const Ent& e) {
        return IsAlive(e.entity) ? SwapScaleAxes(std::as_const(registry).Get<Transform>(e.entity).scale)
                                 : glm::vec3(1.0f);
      },
      [this, &registry](const Ent& e, const glm::vec3& v) {
        if (!CheckFinite("scale", "the scale", {v.x, v.y, v.z})) return;
        if (IsAlive(e.entity)) registry.Get<Transform>(e.entity).scale = SwapScaleAxes(v);
      });
  type["forward"] = sol::property([this](const Ent& e) { return EntityDirection(e.entity, {0.0f, 1.0f, 0.0f}); });
  type["right"] = sol::property([this](const Ent& e) { return EntityDirection(e.entity, {1.0f, 0.0f, 0.0f}); });
  type["up"] = sol::property([this](const Ent& e) { return EntityDirection(e.entity, {0.0f, 0.0f, 1.0f}); });
  // A sprite answers first. Code that shows or hides meshes on its own (the player body) keeps
  // a script's hide through hiddenByScript.
  type["visible"] = sol::property(
      [this, &registry](const Ent& e) {
        if (!IsAlive(e.entity)) return false;
        if (const Sprite* sprite = registry.TryGet<Sprite>(e.entity)) return sprite->visible;
        const MeshRenderer* mesh = registry.TryGet<MeshRenderer>(e.entity);
        return mesh && mesh->visible;
      },
      [this, &registry](const Ent& e, bool on) {
        if (!IsAlive(e.entity)) return;
        if (MeshRenderer* mesh = registry.TryGet<MeshRenderer>(e.entity)) {
          mesh->visible = on;
          mesh->hiddenByScript = !on;
        }
        if (Sprite* sprite = registry.TryGet<Sprite>(e.entity)) sprite->visible = on;
      });

  type["move"] = [this](const Ent& e, double dx, double dy, double dz) {
    if (!CheckFinite("move", "the offset", {dx, dy, dz}) || !IsAlive(e.entity)) return;
    WritePosition(e.entity, WorldPosition(e.entity) + glm::vec3(glm::dvec3(dx, dy, dz)), "move");
  };
  // About the entity's own axes: the turn is applied after its current rotation.
  type["rotate"] = [this, &scene](const Ent& e, double x, double y, double z) {
    if (!CheckFinite("rotate", "the angles", {x, y, z}) || !IsAlive(e.entity)) return;
    const glm::quat d = ScriptRotationToQuat(glm::vec3(glm::dvec3(x, y, z)));
    glm::quat r = RotationFromMatrix(scene.WorldMatrix(e.entity)) * d;
    const float length = glm::length(r);
    r = length > 0.0f ? r / length : glm::quat(1.0f, 0.0f, 0.0f, 0.0f);
    SetWorldRotation(e.entity, r);
  };
  type["look_at"] = [this, &scene](const Ent& e, const glm::vec3& target) {
    if (!CheckFinite("look_at", "the target", {target.x, target.y, target.z}) || !IsAlive(e.entity)) return;
    const glm::vec3 d = ScriptToEngine(target) - WorldTransform::Position(scene.WorldMatrix(e.entity));
    const float length = glm::length(d);
    if (!(length >= kMinLookDistance) || !Finite(d)) return;
    SetWorldRotation(e.entity, LookRotation(d / length));
  };
  // An entity that is gone stands at the origin.
  type["distance_to"] = [this](const Ent& e, const Ent& other) {
    return glm::length(WorldPosition(e.entity) - WorldPosition(other.entity));
  };
}

}  // namespace qv
