// Where a body's collider points come from: the entity's mesh parts, else its sprite.
#include <glm/geometric.hpp>

#include "app/Log.h"
#include "scene/RenderComponents.h"
#include "sim/ColliderShape.h"

namespace qv {
namespace {

/// Mesh parts give no points until the render core's meshes are part of the program; the body
/// then gets the collider of an entity without a mesh (a unit cube, sphere or capsule).
void AppendMeshParts(const MeshRenderer& renderer, const glm::vec3&, std::vector<glm::vec3>&, std::vector<uint32_t>&) {
  static bool warned = false;
  if (!renderer.parts.empty() && !warned) {
    warned = true;
    Log(kLogWarn, "Physics: mesh colliders are not available yet; bodies with meshes get unit-sized colliders");
  }
}

/// The sprite's quad as a slab one metre thick (before scaling) along its normal.
void AppendSpriteSlab(const Sprite& sprite, const glm::vec3& scale, std::vector<glm::vec3>& points) {
  const glm::vec3 cross = glm::cross(sprite.rightAxis, sprite.upAxis);
  const float length = glm::length(cross);
  const glm::vec3 normal = length > 0.0f ? cross / length : glm::vec3(0.0f);
  for (float sx : {-0.5f, 0.5f}) {
    for (float sy : {-0.5f, 0.5f}) {
      for (float sz : {-0.5f, 0.5f}) {
        const glm::vec3 p = sx * sprite.size.x * sprite.rightAxis + sprite.center + sy * sprite.size.y * sprite.upAxis + sz * normal;
        points.push_back(p * scale);
      }
    }
  }
}

}  // namespace

ShapeResult CreateColliderShape(const MeshRenderer* mesh, const Sprite* sprite, const glm::vec3& scale, int kind) {
  std::vector<glm::vec3> points;
  std::vector<uint32_t> indices;
  if (mesh) {
    AppendMeshParts(*mesh, scale, points, indices);
  } else if (sprite) {
    AppendSpriteSlab(*sprite, scale, points);
    if (kind == kShapeMesh) kind = kShapeBox;
  }
  return ColliderFromPoints(points, indices, scale.x * scale.y * scale.z < 0.0f, kind);
}

}  // namespace qv
