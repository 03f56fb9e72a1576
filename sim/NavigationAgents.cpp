// Crowd agents: adding and removing them, their targets and speeds, and the per-frame update
// that moves the crowd and writes it back into the agents' Transforms.
#include <glm/geometric.hpp>
#include <glm/gtc/matrix_inverse.hpp>
#include <glm/gtc/quaternion.hpp>
#include <glm/mat3x3.hpp>
#include <glm/mat4x4.hpp>

#include <algorithm>
#include <cmath>

#include "render/core/Mesh.h"
#include "scene/Scene.h"
#include "sim/Finite.h"
#include "sim/NavigationImpl.h"
#include "sim/PhysicsWorld.h"

namespace qv {

namespace {

/// Below this horizontal speed (m/s) an agent keeps its heading.
constexpr float kTurnSpeed = 0.2f;
/// The heading moves this fraction of the way per second, capped at all of it per frame.
constexpr float kTurnRate = 8.0f;

/// The crowd agent of the entity, or null when it has none.
const dtCrowdAgent* CrowdAgent(dtCrowd* crowd, const NavAgent* agent) {
  // A negative crowdIndex means "not in the crowd". Callers pass the result of TryGet straight in,
  // so a null agent has to end here as well.
  if (!crowd || !agent || agent->crowdIndex < 0) return nullptr;
  return crowd->getAgent(agent->crowdIndex);
}

/// Horizontal distance under which an agent counts as arrived (m).
float ArrivalDistance(const NavAgent& agent) { return std::max(0.3f, 1.5f * agent.radius); }

// Height is left out, so an agent on a floor directly above its target counts as arrived. A radius
// of 0.4 gives a limit of 0.6 m; a radius of 0.1 would give 0.15 and is raised to 0.3.
bool ReachedTarget(const dtCrowdAgent& crowdAgent, const NavAgent& agent) {
  const float dx = crowdAgent.npos[0] - agent.target.x;
  const float dz = crowdAgent.npos[2] - agent.target.z;
  return std::sqrt(dx * dx + dz * dz) < ArrivalDistance(agent);
}

/// Replaces every value the crowd could not work with (not finite, not above 0) by the default.
void SanitizeAgent(NavAgent& agent) {
  const NavAgent defaults;
  auto fix = [](float& value, float fallback) {
    // NaN <= 0 is false, so only the isfinite test catches a NaN. The fix is written into the
    // component itself, which ArrivalDistance reads again later.
    if (!std::isfinite(value) || value <= 0.0f) value = fallback;
  };
  fix(agent.radius, defaults.radius);
  fix(agent.height, defaults.height);
  fix(agent.speed, defaults.speed);
  fix(agent.acceleration, defaults.acceleration);
}

dtCrowdAgentParams AgentParams(const NavAgent& agent) {
  dtCrowdAgentParams params{};
  params.radius = agent.radius;
  params.height = agent.height;
  params.maxAcceleration = agent.acceleration;
  params.maxSpeed = agent.speed;
  // Both ranges grow with the agent: a radius of 0.4 m looks 4.8 m around for neighbours and walls
  // and 12 m ahead for path shortcuts.
  params.collisionQueryRange = 12.0f * agent.radius;
  params.pathOptimizationRange = 30.0f * agent.radius;
  params.separationWeight = 2.0f;
  params.updateFlags = DT_CROWD_ANTICIPATE_TURNS | DT_CROWD_OBSTACLE_AVOIDANCE | DT_CROWD_SEPARATION |
                       DT_CROWD_OPTIMIZE_VIS | DT_CROWD_OPTIMIZE_TOPO;
  params.obstacleAvoidanceType = 3;
  // Filter 0 is the one Build sets up to refuse closed polygons; agents given another index would
  // not get that setting.
  params.queryFilterType = 0;
  params.userData = nullptr;
  return params;
}

}  // namespace

bool Navigation::AddAgent(Scene& scene, Entity entity) {
  dtCrowd* crowd = impl_->crowd;
  NavAgent* agent = scene.registry.TryGet<NavAgent>(entity);
  if (!crowd || !agent || agent->crowdIndex >= 0) return false;
  SanitizeAgent(*agent);

  const glm::mat4 world = scene.WorldMatrix(entity);
  const glm::vec3 origin(world[3]);
  // The lowest world-space vertex is taken as the feet, since the crowd works with ground points
  // while a Transform holds the origin. With the origin at y = 1.0 and the lowest vertex at 0.1,
  // footOffset becomes 0.9, which Update adds back. It is measured only here, so a later change of
  // mesh or scale does not alter it.
  float lowest = INFINITY;
  if (const MeshRenderer* renderer = scene.registry.TryGet<MeshRenderer>(entity)) {
    for (const MeshPart& part : renderer->parts) {
      if (!part.mesh) continue;
      for (const Vertex& v : part.mesh->Vertices()) lowest = std::min(lowest, (world * glm::vec4(v.position, 1.0f)).y);
    }
  }
  // Without any mesh vertex the origin itself serves as the feet and footOffset is 0.
  if (lowest == INFINITY) lowest = origin.y;
  glm::vec3 place(origin.x, lowest, origin.z);
  if (!IsFinite(place)) return false;
  agent->footOffset = origin.y - lowest;

  // If no polygon lies within the search extents, place keeps the measured feet position and the
  // agent is still offered to the crowd.
  if (impl_->query) {
    dtPolyRef ref = 0;
    float nearest[3];
    if (dtStatusSucceed(impl_->query->findNearestPoly(&place.x, &kNavSearchExtents.x, &impl_->filter, &ref, nearest)) &&
        ref)
      place = glm::vec3(nearest[0], nearest[1], nearest[2]);
  }
  const dtCrowdAgentParams params = AgentParams(*agent);
  // A full crowd returns -1, which leaves the entity marked as outside it, so a later AddAgent or
  // MoveTo can try again.
  agent->crowdIndex = crowd->addAgent(&place.x, &params);
  return agent->crowdIndex >= 0;
}

void Navigation::RemoveAgent(Scene& scene, Entity entity) {
  NavAgent* agent = scene.registry.TryGet<NavAgent>(entity);
  if (!impl_->crowd || !agent || agent->crowdIndex < 0) return;
  impl_->crowd->removeAgent(agent->crowdIndex);
  // The crowd reuses freed slots, so a stale index could come to address another entity's agent.
  // The -1 also lets AddAgent accept this entity again.
  agent->crowdIndex = -1;
}

bool Navigation::MoveTo(Scene& scene, Entity entity, const glm::vec3& target) {
  NavAgent* agent = scene.registry.TryGet<NavAgent>(entity);
  if (!impl_->crowd || !agent || !IsFinite(target)) return false;
  if (agent->crowdIndex < 0 && !AddAgent(scene, entity)) return false;
  if (!impl_->query) return false;
  dtPolyRef ref = 0;
  float nearest[3];
  if (dtStatusFailed(impl_->query->findNearestPoly(&target.x, &kNavSearchExtents.x, &impl_->filter, &ref, nearest)) ||
      !ref)
    return false;
  agent->hasTarget = true;
  // The snapped point is stored, not the requested one, so arrival is measured to a place on the
  // mesh even when the request lay inside a wall.
  agent->target = glm::vec3(nearest[0], nearest[1], nearest[2]);
  return impl_->crowd->requestMoveTarget(agent->crowdIndex, ref, nearest);
}

void Navigation::Stop(Scene& scene, Entity entity) {
  NavAgent* agent = scene.registry.TryGet<NavAgent>(entity);
  if (!impl_->crowd || !agent || agent->crowdIndex < 0) return;
  impl_->crowd->resetMoveTarget(agent->crowdIndex);
  // Arrived reports true from here on, even while the agent is still slowing down.
  agent->hasTarget = false;
}

bool Navigation::Arrived(const Scene& scene, Entity entity) const {
  const NavAgent* agent = scene.registry.TryGet<NavAgent>(entity);
  const dtCrowdAgent* crowdAgent = CrowdAgent(impl_->crowd, agent);
  // A non-null crowdAgent implies a non-null agent, so this order of tests keeps the dereference
  // from meeting null.
  if (!crowdAgent || !agent->hasTarget) return true;
  return ReachedTarget(*crowdAgent, *agent);
}

void Navigation::SetAgentSpeed(Scene& scene, Entity entity, float speed) {
  NavAgent* agent = scene.registry.TryGet<NavAgent>(entity);
  // A NaN speed would reach every agent through the crowd's avoidance and turn their poses to NaN.
  if (!agent || !std::isfinite(speed)) return;
  // Stored before the crowd lookup, so an entity not yet in the crowd brings this speed along when
  // AddAgent runs.
  agent->speed = speed;
  const dtCrowdAgent* crowdAgent = CrowdAgent(impl_->crowd, agent);
  if (!crowdAgent) return;
  // updateAgentParameters replaces the whole set, so the current parameters are copied and only
  // the speed is changed.
  dtCrowdAgentParams params = crowdAgent->params;
  params.maxSpeed = speed;
  impl_->crowd->updateAgentParameters(agent->crowdIndex, &params);
}

glm::vec3 Navigation::AgentVelocity(const Scene& scene, Entity entity) const {
  const dtCrowdAgent* crowdAgent = CrowdAgent(impl_->crowd, scene.registry.TryGet<NavAgent>(entity));
  return crowdAgent ? glm::vec3(crowdAgent->vel[0], crowdAgent->vel[1], crowdAgent->vel[2]) : glm::vec3(0.0f);
}

void Navigation::Update(Scene& scene, PhysicsWorld* physics, float dt) {
  if (!impl_->crowd || !(dt > 0.0f)) return;
  // Order matters: areas and carve requests come first so the tile cache can work on them in this
  // frame, and the crowd moves last, on the updated mesh. Tiles rebuilt by the tile cache call
  // back into Impl::process, which sets meshDirty.
  UpdateObstacleAreas(scene, false);
  if (physics) SyncCarvedObstacles(scene, *physics);
  if (impl_->tileCache) impl_->tileCache->update(dt, impl_->navMesh);
  if (impl_->meshDirty) {
    impl_->meshDirty = false;
    RebuildDebugLines();
  }
  impl_->crowd->update(dt, nullptr);

  Registry& registry = scene.registry;
  // At 60 frames per second this is about 0.13 of the remaining turn; from dt = 0.125 s on it is
  // 1. Without the cap, slerp would swing past the heading.
  const float turn = std::min(kTurnRate * dt, 1.0f);
  for (Entity e : registry.View<NavAgent, Transform>()) {
    NavAgent& agent = registry.Get<NavAgent>(e);
    const dtCrowdAgent* crowdAgent = CrowdAgent(impl_->crowd, &agent);
    if (!crowdAgent || !crowdAgent->active) continue;
    if (agent.hasTarget && ReachedTarget(*crowdAgent, agent)) {
      impl_->crowd->resetMoveTarget(agent.crowdIndex);
      agent.hasTarget = false;
    }

    glm::mat4 parentWorld(1.0f);
    glm::quat parentRotation(1.0f, 0.0f, 0.0f, 0.0f);
    if (const Parent* parent = registry.TryGet<Parent>(e); parent && registry.Valid(parent->entity)) {
      parentWorld = scene.WorldMatrix(parent->entity);
      parentRotation = glm::normalize(glm::quat_cast(glm::mat3(parentWorld)));
    }
    // A parent squashed flat (or not finite) has no inverse: the agent keeps its pose this frame.
    const glm::mat4 toParent = glm::inverse(parentWorld);
    if (!IsFinite(toParent) || glm::determinant(glm::mat3(parentWorld)) == 0.0f || !IsFinite(parentRotation)) continue;

    Transform& transform = registry.Get<Transform>(e);
    // Despite the name this is the entity's origin: the crowd's ground point raised by footOffset.
    const glm::vec3 feet(crowdAgent->npos[0], crowdAgent->npos[1] + agent.footOffset, crowdAgent->npos[2]);
    transform.position = glm::vec3(toParent * glm::vec4(feet, 1.0f));
    const glm::vec2 flat(crowdAgent->vel[0], crowdAgent->vel[2]);
    // Besides steadying slow agents, the threshold keeps a zero vector out of normalize, which
    // would give NaN. The y of flat holds the world z.
    if (glm::length(flat) > kTurnSpeed) {
      const glm::vec3 direction = glm::normalize(glm::vec3(flat.x, 0.0f, flat.y));
      const glm::quat heading = glm::quatLookAt(direction, glm::vec3(0.0f, 1.0f, 0.0f));
      // The heading is in world space while the Transform is relative to the parent, so the
      // parent's rotation is taken off first. quatLookAt turns the local -Z axis towards the
      // direction of travel.
      transform.rotation = glm::slerp(transform.rotation, glm::inverse(parentRotation) * heading, turn);
    }
  }
}

}  // namespace qv
