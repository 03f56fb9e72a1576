#pragma once
// The points world streaming keeps its cells loaded around in a frame. A plain function of what
// the frame knows, so the frame and its tests share it.
#include <span>
#include <vector>

#include <glm/vec3.hpp>

namespace qv {

struct NetPlayerInfo;

/// Replaces `points` (which keeps its capacity from frame to frame) with the camera, the
/// character when the level has a player (`character` not null), and, on a multiplayer host,
/// every remote player that has an avatar entity: a host that streams only around itself would
/// unload the ground under the others.
void CollectStreamingFocus(const glm::vec3& camera, const glm::vec3* character, bool host,
                           std::span<const NetPlayerInfo> players, std::vector<glm::vec3>& points);

}  // namespace qv
