// Where a body's collider points come from: the entity's mesh parts, else its sprite.
#include <glm/geometric.hpp>

#include "render/core/Mesh.h"
#include "scene/RenderComponents.h"
#include "sim/ColliderShape.h"

namespace qv {
namespace {

/// Every part's vertex positions times scale, and its indices shifted past the points before it.
/// Levels of detail are not used.
void AppendMeshParts(const MeshRenderer& renderer, const glm::vec3& scale, std::vector<glm::vec3>& points,
                     std::vector<uint32_t>& indices) {
  for (const MeshPart& part : renderer.parts) {
    if (!part.mesh) continue;
    const auto base = static_cast<uint32_t>(points.size());
    for (const Vertex& vertex : part.mesh->Vertices()) points.push_back(vertex.position * scale);
    for (uint32_t index : part.mesh->Indices()) indices.push_back(base + index);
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
        const glm::vec3 p =
            sx * sprite.size.x * sprite.rightAxis + sprite.center + sy * sprite.size.y * sprite.upAxis + sz * normal;
        points.push_back(p * scale);
      }
    }
  }
}

}  // namespace

ShapeResult CreateColliderShape(const MeshRenderer* mesh, const Sprite* sprite, const glm::vec3& scale,
                                BodyShape kind) {
  // A triangle mesh of one part at its own size reads the render mesh instead of copying it.
  if (mesh && kind == BodyShape::Mesh && scale == glm::vec3(1.0f) && mesh->parts.size() == 1) {
    if (ShapeResult view = ColliderFromMesh(mesh->parts[0].mesh); view.shape) return view;
  }
  std::vector<glm::vec3> points;
  std::vector<uint32_t> indices;
  if (mesh) {
    AppendMeshParts(*mesh, scale, points, indices);
  } else if (sprite) {
    AppendSpriteSlab(*sprite, scale, points);
    if (kind == BodyShape::Mesh) kind = BodyShape::Box;
  }
  return ColliderFromPoints(points, indices, scale.x * scale.y * scale.z < 0.0f, kind);
}

}  // namespace qv
