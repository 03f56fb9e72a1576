/*
 * Reduces a gathered frame and its scene to two small results: a draw order for see-through items
 * and one reflecting plane with its matrix. The mirror search walks the registry once, keeping the
 * best candidate so far, and builds the reflection only after the winner is known. The mirror-view
 * tests then use that result's entity and plane, so the choice has to come first.
 */
#include "render/frame/SceneOrder.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <glm/geometric.hpp>
#include <glm/matrix.hpp>

#include "app/core/Log.h"
#include "render/frame/FrameGather.h"
#include "scene/Aabb.h"
#include "scene/Scene.h"

namespace qv {

std::vector<uint32_t> TransparentItems(const GatheredFrame& frame, const std::vector<uint32_t>& flags) {
  std::vector<uint32_t> items;
  for (uint32_t i = 0; i < frame.items.size(); ++i) {
    // `flags` runs parallel to `frame.items` and needs at least as many entries, since it is read
    // by item index.
    if (frame.items[i].hasTransparent && (flags[i] & 1u) != 0) items.push_back(i);
  }
  auto key = [&](uint32_t i) {
    const float d = frame.items[i].cameraDistance2;
    return std::isfinite(d) ? d : std::numeric_limits<float>::infinity();
  };
  // Distances 4, NaN, 9, 4 for items 0 to 3 give the order 1, 2, 0, 3.
  std::stable_sort(items.begin(), items.end(), [&](uint32_t a, uint32_t b) { return key(a) > key(b); });
  return items;
}

MirrorChoice ChooseMirror(const Scene& scene, const FrustumPlaneSet& cameraPlanes, glm::vec3 cameraPosition,
                          DescribePart describe, std::unordered_set<Entity>& warned) {
  MirrorChoice choice;
  float nearest = 1e30f;
  scene.registry.View<Mirror, WorldTransform, MeshRenderer>().Each(
      [&](Entity e, const Mirror& mirror, const WorldTransform& transform, const MeshRenderer& renderer) {
        if (!renderer.visible || renderer.parts.empty()) return;
        // The box starts inside out, so the first usable part sets it; if every part has empty
        // bounds it stays that way and the mirror is passed over below.
        glm::vec3 lo(1e30f), hi(-1e30f);
        for (const MeshPart& part : renderer.parts) {
          const PartShape shape = describe(part);
          if (shape.boundsMin.x > shape.boundsMax.x) continue;
          lo = glm::min(lo, shape.boundsMin);
          hi = glm::max(hi, shape.boundsMax);
        }
        if (lo.x > hi.x || !FiniteMatrix(transform.matrix)) return;
        const Aabb world = Aabb{lo, hi}.Transformed(transform.matrix);
        const glm::vec3 centre = (world.min + world.max) * 0.5f;
        const glm::vec3 half = (world.max - world.min) * 0.5f;
        if (!BoxIntersectsPlanes(cameraPlanes, centre, half)) return;
        // The inverse transpose keeps the normal perpendicular to the surface under uneven scale:
        // with scale (2, 1, 1), a normal along (1, 1, 0) turns to (0.5, 1, 0).
        const glm::mat3 normalMatrix = glm::transpose(glm::inverse(glm::mat3(transform.matrix)));
        glm::vec3 n = glm::normalize(normalMatrix * mirror.normal);
        const glm::vec3 p = glm::vec3(transform.matrix * glm::vec4(mirror.point, 1.0f));
        if (!std::isfinite(n.x) || !std::isfinite(n.y) || !std::isfinite(n.z) || !std::isfinite(glm::dot(n, p))) {
          // A singular matrix leaves no plane to reflect in.
          if (warned.insert(e).second) {
            const NameComponent* name = scene.registry.TryGet<NameComponent>(e);
            Log(kLogWarn, "Graphics: \"%s\" is a mirror without a plane (scaled to nothing): not reflecting",
                name ? name->name.c_str() : "");
          }
          return;
        }
        // InMirrorView relies on this side being the positive one.
        if (glm::dot(cameraPosition - p, n) < 0.0f) n = -n;
        const float distance = glm::length(cameraPosition - centre);
        // Written as a negation so that a NaN distance is rejected too.
        if (!(distance < nearest)) return;
        nearest = distance;
        choice.entity = e;
        choice.plane = glm::vec4(n, -glm::dot(n, p));
        // A farther mirror visited earlier may have left its materials here.
        choice.materials.clear();
        for (const MeshPart& part : renderer.parts) choice.materials.push_back(part.material.get());
      });
  if (choice.Chosen()) {
    const glm::vec3 n(choice.plane);
    const float d = choice.plane.w;
    glm::mat4 r(1.0f);
    // Builds I - 2nnᵀ, with the column index first as glm stores it. For the plane y = 2, n is (0,
    // 1, 0) and d is -2: y is negated and then moved by 4, so 5 maps to -1.
    for (int c = 0; c < 3; ++c) {
      for (int row = 0; row < 3; ++row) r[c][row] = (c == row ? 1.0f : 0.0f) - 2.0f * n[row] * n[c];
    }
    r[3] = glm::vec4(-2.0f * d * n, 1.0f);
    choice.reflection = r;
  }
  return choice;
}

bool InMirrorView(const DrawItem& item, const MirrorChoice& mirror, const FrustumPlaneSet& mirrorPlanes) {
  return InMirrorView(item.entity, item.boxValid != 0, item.boxCenter, item.boxHalfExtents, mirror, mirrorPlanes);
}

bool InMirrorView(Entity entity, bool boxValid, glm::vec3 boxCenter, glm::vec3 boxHalfExtents,
                  const MirrorChoice& mirror, const FrustumPlaneSet& mirrorPlanes) {
  if (entity == mirror.entity) return false;
  if (!boxValid) return true;
  if (!BoxIntersectsPlanes(mirrorPlanes, boxCenter, boxHalfExtents)) return false;
  const glm::vec3 n(mirror.plane);
  // The half diagonal stands in for the box's reach along n, so the test errs towards keeping:
  // half extents (1, 2, 2) reach 3, and a centre 2.5 behind the plane stays while one 3.5 behind
  // goes.
  return glm::dot(n, boxCenter) + mirror.plane.w >= -glm::length(boxHalfExtents);
}

}  // namespace qv
