// Obstacles after the build: closable areas that open and close as their bodies move, and
// resting dynamic bodies carved into the tile cache.
#include <glm/geometric.hpp>

#include <algorithm>
#include <unordered_set>

#include "render/core/Mesh.h"
#include "scene/Scene.h"
#include "sim/NavigationImpl.h"
#include "sim/PhysicsWorld.h"

namespace qv {

namespace {

/// The band above the rest box's bottom (m) a body must still reach into to keep its area closed.
constexpr float kClosedBandLow = 0.5f;
constexpr float kClosedBandHigh = 1.8f;
/// Share of the rest footprint the body must still cover to keep its area closed.
constexpr float kClosedOverlap = 0.4f;
/// A body slower than this (m/s) is at rest and may be carved.
constexpr float kRestingSpeed = 0.4f;
/// A body smaller than this in both x and z (m) is never carved.
constexpr float kSmallestCarved = 0.3f;
/// A carved body that comes to rest this far from its carving (m) is carved again.
constexpr float kRecarveDistance = 0.2f;
/// The carved box reaches this far beyond the body sideways and below it (m).
constexpr float kCarvePadding = 0.35f;
constexpr float kCarveBelow = 0.5f;

/// Whether a body at `now` still blocks the area it blocked at `rest`.
bool StillBlocks(const Aabb& rest, const Aabb& now) {
  const float overlapX = std::max(0.0f, std::min(rest.max.x, now.max.x) - std::max(rest.min.x, now.min.x));
  const float overlapZ = std::max(0.0f, std::min(rest.max.z, now.max.z) - std::max(rest.min.z, now.min.z));
  const float footprint = std::max(0.0001f, (rest.max.x - rest.min.x) * (rest.max.z - rest.min.z));
  return now.max.y > rest.min.y + kClosedBandLow && now.min.y < rest.min.y + kClosedBandHigh &&
         overlapX * overlapZ / footprint > kClosedOverlap;
}

}  // namespace

void Navigation::UpdateObstacleAreas(Scene& scene, bool force) {
  const Registry& registry = scene.registry;
  for (MovingObstacle& obstacle : impl_->movingObstacles) {
    bool closed = false;
    if (registry.Valid(obstacle.entity)) {
      if (const WorldTransform* world = registry.TryGet<WorldTransform>(obstacle.entity))
        closed = StillBlocks(obstacle.restBox, obstacle.localBox.Transformed(world->matrix));
    }
    if (closed == obstacle.closed && !force) continue;
    obstacle.closed = closed;
    impl_->closedAreas[obstacle.area] = closed;
    impl_->SetAreaFlags(obstacle.area, closed ? (kNavFlagWalk | kNavFlagClosed) : kNavFlagWalk);
  }
}

void Navigation::SyncCarvedObstacles(Scene& scene, PhysicsWorld& physics) {
  dtTileCache* cache = impl_->tileCache;
  if (!cache) return;
  auto& carved = impl_->carvedObstacles;
  Registry& registry = scene.registry;
  std::unordered_set<Entity> seen;
  for (Entity e : registry.View<PhysicsBody, MeshRenderer, WorldTransform>()) {
    const PhysicsBody& body = registry.Get<PhysicsBody>(e);
    if (body.type != BodyType::Dynamic || body.navIgnore || registry.AllOf<Template>(e) || !physics.HasBody(e) ||
        e == physics.HeldEntity())
      continue;
    seen.insert(e);
    // A moving body keeps the carving it has until it rests again.
    if (glm::length(physics.Velocity(e)) >= kRestingSpeed) continue;

    Aabb box;
    const glm::mat4& world = registry.Get<WorldTransform>(e).matrix;
    for (const MeshPart& part : registry.Get<MeshRenderer>(e).parts)
      if (part.mesh) {
        const Aabb local{part.mesh->BoundsMin(), part.mesh->BoundsMax()};
        if (local.Empty()) continue;
        const Aabb placed = local.Transformed(world);
        box.Grow(placed.min);
        box.Grow(placed.max);
      }
    if (box.Empty() || (box.max.x - box.min.x < kSmallestCarved && box.max.z - box.min.z < kSmallestCarved)) continue;
    const glm::vec3 centre = box.Center();

    if (auto found = carved.find(e); found != carved.end()) {
      if (glm::distance(centre, found->second.centre) < kRecarveDistance) continue;
      if (dtStatusFailed(cache->removeObstacle(found->second.obstacle))) continue;
      carved.erase(found);
    }
    const float lo[3] = {box.min.x - kCarvePadding, box.min.y - kCarveBelow, box.min.z - kCarvePadding};
    const float hi[3] = {box.max.x + kCarvePadding, box.max.y, box.max.z + kCarvePadding};
    dtObstacleRef ref = 0;
    if (dtStatusSucceed(cache->addBoxObstacle(lo, hi, &ref))) carved[e] = {ref, centre};
  }
  for (auto it = carved.begin(); it != carved.end();) {
    if (!seen.count(it->first) && dtStatusSucceed(cache->removeObstacle(it->second.obstacle)))
      it = carved.erase(it);
    else
      ++it;
  }
}

}  // namespace qv
