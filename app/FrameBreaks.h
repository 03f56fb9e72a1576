#pragma once
// The frame's breaks, after the physics step: what scripts asked for, what other players asked
// for or announced, and what the physics impacts hit hard enough. In a network game only the
// host breaks replicated objects; a client asks the host and waits for its word.
#include <vector>

#include "sim/Destruction.h"

namespace qv {

class Scene;
class PhysicsWorld;
class EntityScripts;
class Net;

/// Carries out one frame's breaks at game time `gameTime` (s): `requests` (the scripts'), then
/// the network's, then the frame's `impacts`. Breaks of replicated objects made on the host are
/// sent to the clients. Requests for entities that are gone are dropped.
void BreakThisFrame(Scene& scene, PhysicsWorld& physics, EntityScripts& scripts, Net& net,
                    const std::vector<BreakRequest>& requests, const std::vector<ImpactEvent>& impacts, float gameTime);

}  // namespace qv
