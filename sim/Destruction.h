#pragma once
// Breakable objects: an object with a `Breakable` and pre-cut `BreakablePiece` children breaks
// when something hits it hard enough or when a script or a network peer asks; its own body goes,
// its mesh is hidden and every piece flies off as a dynamic body of its own. Pieces of an object
// with a lifetime shrink away after it and are destroyed. Main thread only.
#include <functional>
#include <vector>

#include <glm/vec3.hpp>

#include "scene/Entity.h"
#include "sim/PhysicsWorld.h"

namespace qv {

class Scene;
class EntityScripts;

/// The force of a break that names none (a script's or a peer's request without one).
inline constexpr float kDefaultBreakForce = 200.0f;

/// One break: which object, the world point of the hit and how hard it was (an impact in
/// kg m/s, or a requested force). Scripts and the network queue them; impacts report them.
struct BreakRequest {
  Entity entity = kNullEntity;
  glm::vec3 point{0.0f};
  float force = kDefaultBreakForce;
};

namespace destruction {

/// Breaks `entity` now, at game time `now` (s): its body removed and mesh hidden, each direct
/// `BreakablePiece` child shown, unparented and given a dynamic body (the object's mass shared
/// out by volume, else 400 kg/m³, at least 0.2 kg) flying outwards from `point`, faster for a
/// harder `impact` and for nearer pieces; with a lifetime, each piece's despawn time set; then
/// the object's "on_break" hook. A point that is not finite counts as the object's position, an
/// impact that is not finite or below 0 as 0. The scatter depends only on the entity and `now`.
/// False, changing nothing, for a dead entity, one without `Breakable` or one already broken.
bool Break(Scene& scene, PhysicsWorld& physics, EntityScripts& scripts, Entity entity, const glm::vec3& point,
           float impact, float now);

/// Breaks what the frame's impacts hit hard enough (strength above 0 and at most the impact;
/// impacts touching the held object are ignored; `allow` refuses entities this peer must not
/// break), then ages the pieces: from its despawn time a piece shrinks to nothing within one
/// second and is then destroyed with its descendants. Returns one record per break, the impact
/// as its force.
std::vector<BreakRequest> ProcessImpacts(Scene& scene, PhysicsWorld& physics, EntityScripts& scripts,
                                         const std::vector<ImpactEvent>& impacts, float now,
                                         const std::function<bool(Entity)>& allow);

}  // namespace destruction
}  // namespace qv
