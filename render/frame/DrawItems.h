#pragma once
// The records a frame builds from the scene: one DrawItem per drawn entity (FrameGather), the
// instanced batches of opaque parts, and what the frame core knows of a mesh part. Plain,
// trivially copyable records in flat arrays; positions into the arrays stand for references.
#include <cstdint>
#include <memory>
#include <vector>

#include <glm/mat4x4.hpp>
#include <glm/vec3.hpp>

#include "scene/Entity.h"

namespace qv {

class Material;
class Mesh;
struct MeshPart;
struct MeshRenderer;
struct WorldTransform;

/// What the frame core needs of one mesh part. The frame core never looks inside a Mesh or a
/// Material: the renderer that owns those types describes each part through a `DescribePart`.
struct PartShape {
  glm::vec3 boundsMin{1e30f};  // the mesh's object-space box; min > max without vertices or mesh
  glm::vec3 boundsMax{-1e30f};
  /// Stable ids in creation order, the batches' sort keys; material 0 is the default material.
  uint32_t meshId = 0;
  uint32_t materialId = 0;
  /// Where the mesh lies in the shared index and vertex arenas: what an indirect draw needs.
  uint32_t indexCount = 0;
  uint32_t firstIndex = 0;
  uint32_t baseVertex = 0;
  uint32_t clusterCount = 0;  // virtual-geometry clusters; 0 when the mesh has no hierarchy
  bool hasMesh = false;
  bool transparent = false;   // blended or transmissive: drawn by the transparent pass
  bool cameraCutout = false;  // the material cuts away what is close to the camera
};
using DescribePart = PartShape (*)(const MeshPart& part);

struct DrawItem {
  Entity entity = kNullEntity;
  const glm::mat4* world = nullptr;  // the WorldTransform's matrix, not a copy
  const MeshRenderer* renderer = nullptr;
  const std::vector<MeshPart>* parts = nullptr;  // the renderer's own parts or one LOD's
  glm::vec3 boxCenter{0.0f};                     // world space
  glm::vec3 boxHalfExtents{0.0f};
  float cameraDistance2 = 0.0f;  // squared, to the entity's origin
  uint8_t boxValid = 0;          // finite box and not skinned: only then can it be culled
  uint8_t deforming = 0;         // Skin or MorphWeights: drawn one by one, never instanced
  uint8_t castsShadows = 0;
  uint8_t hasTransparent = 0;  // an own part is blended or transmissive
  uint8_t drawn = 0;           // visible and not a Template
  uint8_t hasCameraCutout = 0;
  uint8_t lodIndex = 0;  // 0 own parts, i + 1 for MeshLod i
};

/// Per-entity motion history, indexed by the entity's index bits.
struct MotionHistory {
  static constexpr int kStableFrames = 30;  // frames without a change that count as at rest
  Entity entity = kNullEntity;
  glm::mat4 lastWorld{0.0f};
  int32_t stableFrames = 0;
  int32_t staticId = 0;  // the static counter's value when it last came to rest
  uint64_t lastFrameSeen = 0;
};

/// One frame of an entity's rest, the rule both renderers' static ids follow: `restart` (its
/// matrix changed, or it deforms) makes `world` the matrix later frames compare with and starts
/// the count again; the kStableFrames-th frame in a row without one takes `nextId()` as the
/// entity's static id. Returns the static id this frame draws with: 0 while not at rest.
template <typename NextId>
int32_t AdvanceRest(glm::mat4& lastWorld, int32_t& stableFrames, int32_t& staticId, const glm::mat4& world,
                    bool restart, NextId nextId) {
  if (restart) {
    lastWorld = world;
    stableFrames = 0;
  } else if (stableFrames < MotionHistory::kStableFrames && ++stableFrames == MotionHistory::kStableFrames) {
    staticId = nextId();
  }
  return stableFrames == MotionHistory::kStableFrames ? staticId : 0;
}

/// What one entity drew, compared frame to frame to decide whether batches can be kept.
struct DrawSignature {
  Entity entity = kNullEntity;
  const std::vector<MeshPart>* parts = nullptr;
  uint64_t hash = 0;
  uint8_t kind = 0;  // 0 not drawn; else 1, +2 deforming, +4 has a transparent part

  bool operator==(const DrawSignature&) const = default;
};

/// Opaque parts of one (mesh, material) pair, drawn as one instanced run.
struct DrawBatch {
  const Mesh* mesh = nullptr;
  const Material* material = nullptr;  // null: the default material
  uint32_t first = 0;                  // into the batch-sorted items
  uint32_t count = 0;
  PartShape shape;  // of its first part; equal for every part of the pair
};

/// An opaque part drawn through its mesh's cluster hierarchy.
struct VgInstance {
  std::shared_ptr<Mesh> mesh;
  const Material* material = nullptr;
  uint32_t item = 0;
};

}  // namespace qv
