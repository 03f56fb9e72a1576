#pragma once
// The level's navigation: a tiled navigation mesh over the static walkable geometry, built at
// every level start into a tile cache so resting crates can be carved out of it; closable areas
// under doors, lifts and other moving bodies; a crowd of agents that walk it; and the path and
// point queries of the scripts.
//
// The application owns one Navigation for the whole run; Build replaces everything at every level
// start and Update runs once per unpaused frame. Positions are engine coordinates (Y up, metres).
// Nothing here logs except Build; every other failure is a false, empty or absent result, or no
// change. Main thread only (NavRandomFloat keeps its generator per thread all the same).
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include <glm/vec3.hpp>

#include "scene/Entity.h"

namespace qv {

class Scene;
class PhysicsWorld;
class WorkerPool;

/// One edge of one navigation-mesh polygon, for the navigation-mesh overlay.
struct NavDebugLine {
  /// World space, raised 0.05 m above the polygon.
  glm::vec3 from{0.0f};
  glm::vec3 to{0.0f};
  /// The polygon's reference (a 32-bit library reference); pass it to IsPolyClosed for the colour.
  std::uint64_t polygon = 0;
};

/// Half extents of every nearest-polygon search (m).
inline constexpr glm::vec3 kNavSearchExtents{2.0f, 4.0f, 2.0f};
/// Crowd capacity and the largest agent radius it is set up for (m).
inline constexpr int kNavMaxAgents = 256;
inline constexpr float kNavMaxAgentRadius = 1.5f;
/// Box obstacles the tile cache holds at once (carved bodies).
inline constexpr int kNavMaxObstacles = 256;

class Navigation {
 public:
  struct Impl;

  Navigation();
  ~Navigation();
  Navigation(const Navigation&) = delete;
  Navigation& operator=(const Navigation&) = delete;

  // Building (NavigationBuild.cpp).
  /// Builds the navigation for a freshly loaded scene: the navigation mesh from its static,
  /// unscripted, unanimated bodies, the moving-obstacle areas, the query and the crowd with every
  /// non-template agent. Logs a summary line, or a warning when the level is too large or nothing
  /// walkable remains. True when a navigation mesh with at least one polygon exists afterwards.
  bool Build(Scene& scene);
  /// The same, with the tiles built on `pool` (Build uses the process-wide pool); the result does
  /// not depend on the pool.
  bool Build(Scene& scene, WorkerPool& pool);
  /// Drops the navigation mesh, the crowd, every obstacle and the debug lines.
  void Clear();
  /// Recomputes the debug lines, the polygon count and every moving obstacle's polygon count.
  void RebuildDebugLines();
  /// A navigation mesh and its query exist.
  bool HasNavmesh() const;

  // Agents (NavigationAgents.cpp). An entity is taken from the scene's registry; one without a
  // NavAgent, or without a crowd agent where one is needed, is ignored.
  /// Moves the crowd, opens and closes obstacle areas, carves resting bodies and writes every
  /// agent's position and heading into its Transform. Nothing when dt <= 0 (s) or without a
  /// crowd. `physics` may be null (nothing is carved then).
  void Update(Scene& scene, PhysicsWorld* physics, float dt);
  /// Puts the entity's NavAgent into the crowd at the nearest navigation-mesh point below it.
  /// False without a crowd, when it already has a crowd agent, or when the crowd is full.
  bool AddAgent(Scene& scene, Entity entity);
  /// Takes the entity's agent out of the crowd.
  void RemoveAgent(Scene& scene, Entity entity);
  /// Sends the agent to the navigation-mesh point nearest `target`, adding it to the crowd
  /// first when needed. False when no point lies within kNavSearchExtents of the target (the
  /// previous target stays) or the crowd refused the request (the new target is kept).
  bool MoveTo(Scene& scene, Entity entity, const glm::vec3& target);
  /// Cancels the agent's target; it slows to a stop.
  void Stop(Scene& scene, Entity entity);
  /// The agent has no target, or stands within max(0.3, 1.5 x radius) m of it horizontally.
  /// True for an entity that is not in the crowd.
  bool Arrived(const Scene& scene, Entity entity) const;
  /// The agent's maximum speed (m/s); a non-finite speed is ignored.
  void SetAgentSpeed(Scene& scene, Entity entity, float speed);
  /// The crowd agent's velocity (m/s); zero without one.
  glm::vec3 AgentVelocity(const Scene& scene, Entity entity) const;

  // Queries (NavigationQueries.cpp).
  /// Straight path from the mesh point nearest `from` to the one nearest `to` (at most 256
  /// points); when `to` cannot be reached it ends at the nearest reachable point. Empty when
  /// either end has no mesh point near it.
  std::vector<glm::vec3> FindPath(const glm::vec3& from, const glm::vec3& to);
  /// The navigation-mesh point nearest `point` within kNavSearchExtents.
  std::optional<glm::vec3> NearestPoint(const glm::vec3& point);
  /// A random walkable point: within `radius` m of the mesh point nearest `centre` and reachable
  /// from it, or anywhere without a centre. The sequence repeats in every run (NavRandomFloat).
  std::optional<glm::vec3> RandomPoint(const std::optional<glm::vec3>& centre, float radius);
  /// The polygon is closed (a closed moving obstacle's area); false for an unknown reference.
  bool IsPolyClosed(std::uint64_t polygon) const;
  std::size_t ObstacleCount() const;
  std::size_t ClosedObstacleCount() const;
  std::size_t CarvedObstacleCount() const;

  // Obstacles (NavigationObstacles.cpp).
  /// Closes every moving obstacle's area while its body stands where it stood at the build and
  /// opens it once it has moved away; `force` rewrites the polygon flags of every area.
  void UpdateObstacleAreas(Scene& scene, bool force);
  /// Carves dynamic bodies at rest into the tile cache as padded boxes and uncarves those that
  /// are held, moved on or gone; refused requests are tried again next frame.
  void SyncCarvedObstacles(Scene& scene, PhysicsWorld& physics);

  /// The inside, for tests of the library objects.
  Impl& ImplForTests() { return *impl_; }

  // Fields, in order.
 private:
  std::unique_ptr<Impl> impl_;

 public:
  /// Every polygon edge of the current navigation mesh; read by the overlay.
  std::vector<NavDebugLine> debugLines;
  /// Walkable polygons of the current navigation mesh (off-mesh connections not counted).
  int polygonCount = 0;
};

/// A float in [0, 1) with 24 random bits from this thread's own generator (seeded with 12345 at
/// its first use), for the library's random-point searches.
float NavRandomFloat();

}  // namespace qv
