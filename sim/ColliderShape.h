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

class btCollisionShape;
class btTriangleMesh;
struct btTriangleInfoMap;

namespace qv {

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
  /// Every shape the root refers to, the root included.
  std::vector<std::unique_ptr<btCollisionShape>> shapes;
  /// Triangle data and internal-edge information of a mesh collider.
  std::unique_ptr<btTriangleMesh> mesh;
  std::unique_ptr<btTriangleInfoMap> edgeInfo;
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

/// A body's collider from its mesh renderer or sprite (either may be null) and world scale.
ShapeResult CreateColliderShape(const MeshRenderer* mesh, const Sprite* sprite, const glm::vec3& scale, BodyShape kind);

}  // namespace qv
