#include "app/StreamingFocus.h"

#include "scene/Entity.h"
#include "script/ScriptNetwork.h"

namespace qv {

void CollectStreamingFocus(const glm::vec3& camera, const glm::vec3* character, bool host,
                           std::span<const NetPlayerInfo> players, std::vector<glm::vec3>& points) {
  points.clear();
  points.push_back(camera);
  if (character) points.push_back(*character);
  if (!host) return;
  // The local player is in the list too, without an avatar.
  for (const NetPlayerInfo& player : players) {
    if (!IsNull(player.avatar)) points.push_back(player.position);
  }
}

}  // namespace qv
