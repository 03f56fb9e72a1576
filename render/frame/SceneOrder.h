#pragma once
// What the scene passes draw besides the lists: the transparent items in back-to-front order and
// the one planar mirror of a frame with its reflected view. GPU-free, shared by both renderers;
// main thread (they read the scene).
#include <cstdint>
#include <unordered_set>
#include <vector>

#include <glm/mat4x4.hpp>
#include <glm/vec3.hpp>
#include <glm/vec4.hpp>

#include "render/frame/DrawItems.h"
#include "render/frame/FrameView.h"
#include "scene/Entity.h"

namespace qv {

class Scene;
struct GatheredFrame;

/// Items that have a transparent part and the camera bit (bit 0), farthest first by squared camera
/// distance. A NaN or infinite distance counts as farthest (a NaN key would break the sort's
/// ordering); equal distances keep item order.
std::vector<uint32_t> TransparentItems(const GatheredFrame& frame, const std::vector<uint32_t>& flags);

/// The mirror a frame reflects.
struct MirrorChoice {
  Entity entity = kNullEntity;  // null: no mirror this frame
  /// (n, d) with n facing the camera: a point p lies in front when dot(n, p) + d >= 0.
  glm::vec4 plane{0.0f, 1.0f, 0.0f, 0.0f};
  /// Reflection across the plane.
  glm::mat4 reflection{1.0f};
  /// The materials of the mirror's parts: they show the mirror image.
  std::vector<const Material*> materials;

  bool Chosen() const { return !IsNull(entity); }
};

/// The visible mirror whose world box centre is nearest the camera (a later one must be strictly
/// nearer). Visible means its world box meets the camera planes: the box, not a sphere round it,
/// so that a mirror just behind the camera never takes the reflection from one in view. A mirror
/// with a non-finite matrix is skipped; one whose matrix leaves no plane (scaled to nothing) is
/// skipped with a warning, once per entity in `warned`.
MirrorChoice ChooseMirror(const Scene& scene, const FrustumPlaneSet& cameraPlanes, glm::vec3 cameraPosition,
                          DescribePart describe, std::unordered_set<Entity>& warned);

/// Whether an item belongs in the mirror's list: not the mirror itself, and with a valid box, inside
/// the mirror view and not wholly behind the mirror.
bool InMirrorView(const DrawItem& item, const MirrorChoice& mirror, const FrustumPlaneSet& mirrorPlanes);
/// The same rule for an entity's world box (the Vulkan renderer's items are single parts);
/// `boxValid` false (a skinned mesh, whose pose the box does not bound) is always in.
bool InMirrorView(Entity entity, bool boxValid, glm::vec3 boxCenter, glm::vec3 boxHalfExtents,
                  const MirrorChoice& mirror, const FrustumPlaneSet& mirrorPlanes);

}  // namespace qv
