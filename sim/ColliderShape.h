#pragma once
// Colliders: the Bullet shape of one body, built from an entity's mesh or sprite and its scale.
//
// Shapes that sit off the body origin (a box around a mesh whose centre is not the origin) are a
// compound with one child at that offset. A dynamic body turns about its centre of mass, which
// Bullet puts at the body origin, so the world recentres a dynamic collider on it
// (RecentreOnCentreOfMass) and keeps the offset between the entity and the body.
#include <glm/vec3.hpp>

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "scene/GameplayComponents.h"

class btBvhTriangleMeshShape;
class btCollisionShape;
class btTriangleIndexVertexArray;
class btTriangleMesh;
struct btTriangleInfoMap;

namespace qv {

class Mesh;
struct MeshRenderer;
struct Sprite;

/// Thickest rounding of convex shapes (m); thinner shapes get at most half their smallest half extent.
inline constexpr float kMaxConvexRadius = 0.05f;
/// Points closer than this to a plane count as on it when a hull is built (m).
inline constexpr float kHullTolerance = 0.001f;
/// Density of every convex shape (kg/m^3); dynamic bodies take their mass from `PhysicsBody`.
inline constexpr float kShapeDensity = 1000.0f;

struct ColliderShape {
  ColliderShape();
  ~ColliderShape();
  ColliderShape(ColliderShape&&) noexcept;
  ColliderShape& operator=(ColliderShape&&) noexcept;

  /// The shape given to the body; owned by `shapes`.
  btCollisionShape* root = nullptr;
  /// Every shape the root refers to, the root included, except a mesh collider's meshShape.
  std::vector<std::unique_ptr<btCollisionShape>> shapes;
  /// A mesh collider's triangles, their tree and internal-edge information: built once per mesh
  /// and scale and shared by every body that uses them (Bullet only reads them). The triangles
  /// are either a scaled copy (mesh) or the render mesh's own positions and indices (view).
  std::shared_ptr<btTriangleMesh> mesh;
  std::shared_ptr<btTriangleIndexVertexArray> view;
  std::shared_ptr<btTriangleInfoMap> edgeInfo;
  std::shared_ptr<btBvhTriangleMeshShape> meshShape;
  /// Where the collider's mass is centred, in the collider's frame (m).
  glm::vec3 centreOfMass{0.0f};
  /// Half the collider's thinnest extent (m): how far it may move in one step without tunnelling.
  float innerRadius = 0.0f;
  /// Local bounds of the collider (m).
  glm::vec3 boundsMin{0.0f};
  glm::vec3 boundsMax{0.0f};
  bool isMesh = false;

  /// Moves every part by -offset so that the collider's point `offset` becomes its origin.
  void Recentre(const glm::vec3& offset);
  /// Inertia about the origin for a mass (kg m^2, principal axes).
  glm::vec3 LocalInertia(float mass) const;
  /// Another body's collider from this mesh collider's shared triangles, `ratio` times its size
  /// per axis (every component positive; 1 uses the very same shape). Null when this is not a
  /// mesh collider or a ratio is not positive.
  std::unique_ptr<ColliderShape> Share(const glm::vec3& ratio) const;
};

/// A collider or the reason it could not be built.
struct ShapeResult {
  std::unique_ptr<ColliderShape> shape;
  std::string error;
};

/// Builds a collider from points (already scaled) and triangle indices; `mirrored` flips the
/// winding of mesh triangles. Points with no count give a unit cube, sphere or capsule.
ShapeResult ColliderFromPoints(std::span<const glm::vec3> points, std::span<const uint32_t> indices, bool mirrored,
                               BodyShape kind);

/// A triangle-mesh collider over the mesh's own vertex positions and indices (kept alive by the
/// collider) instead of a copy; the same collider ColliderFromPoints builds from the mesh at scale
/// 1. Null shape and no error when the mesh's data needs ColliderFromPoints (no triangles, a
/// vertex that is not finite, an index out of range).
ShapeResult ColliderFromMesh(std::shared_ptr<const Mesh> mesh);

/// A body's collider from its mesh renderer or sprite (either may be null) and world scale.
ShapeResult CreateColliderShape(const MeshRenderer* mesh, const Sprite* sprite, const glm::vec3& scale, BodyShape kind);

}  // namespace qv
