// The destruction step of the frame.
#include "app/FrameBreaks.h"

#include <utility>

#include "app/Application.h"
#include "net/Net.h"
#include "scene/Scene.h"
#include "sim/PhysicsWorld.h"

namespace qv {

void BreakThisFrame(Scene& scene, PhysicsWorld& physics, EntityScripts& scripts, Net& net,
                    const std::vector<BreakRequest>& requests, const std::vector<ImpactEvent>& impacts,
                    float gameTime) {
  const Registry& registry = scene.registry;
  const auto networked = [&](Entity e) { return net.IsConnected() && registry.AllOf<Replicated>(e); };
  const auto breakNow = [&](const BreakRequest& r) {
    // Only a break that really happened is announced, and only by the host, so a client carrying
    // out the host's word does not send it back.
    if (destruction::Break(scene, physics, scripts, r.entity, r.point, r.force, gameTime) && networked(r.entity) &&
        net.IsHost())
      net.ReplicateBreak(r.entity, r.point, r.force);
  };

  for (const BreakRequest& r : requests) {
    if (!registry.Valid(r.entity)) continue;  // destroyed earlier in the frame
    if (networked(r.entity) && !net.IsHost()) {
      net.RequestBreak(r.entity, r.point, r.force);  // the host breaks it and tells everybody
    } else {
      breakNow(r);
    }
  }
  // Checked again for validity, because the loop above may have destroyed the same entity.
  for (const BreakRequest& r : net.TakeBreaks()) {
    if (registry.Valid(r.entity)) breakNow(r);
  }

  // A client never breaks a replicated object by its own physics.
  const auto allow = [&](Entity e) { return !(networked(e) && !net.IsHost()); };
  const std::vector<BreakRequest> broken =
      destruction::ProcessImpacts(scene, physics, scripts, impacts, gameTime, allow);
  // ProcessImpacts has already broken these, so only the sending is left. No host test is needed:
  // on a client, `allow` kept replicated entities out.
  for (const BreakRequest& r : broken) {
    if (networked(r.entity)) net.ReplicateBreak(r.entity, r.point, r.force);
  }
}

void Application::UpdateDestruction() {
  // The exchange empties the request list before any break runs, so each request is carried out
  // once, and one added meanwhile stays for a later call.
  BreakThisFrame(scene_, physics_, scripts_, *net_, std::exchange(context_.requests.breaks, {}),
                 physics_.TakeImpactEvents(), context_.gameTime);
}

}  // namespace qv
