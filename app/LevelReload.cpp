// Development reload: the running game picks up a level file exported again, keeping the
// player and the view where they were, and says in a short notice whether it worked.
#include "app/Application.h"
#include "app/core/Log.h"

namespace qv {
namespace {

constexpr float kToastSeconds = 3.0f;

}  // namespace

void Application::CheckReload(float dt) {
  // The built-in test level has no file to watch.
  if (options_.levelPath.empty()) return;
  toastTime_ -= dt;
  const auto fileTime = levelWatch_.Changed(dt, options_.levelPath);
  if (!fileTime) return;

  const glm::vec3 character = physics_.CharacterPosition();
  const Camera camera = camera_;
  if (LoadLevel()) {
    StartLevel();
    physics_.SetCharacterPosition(character);
    camera_ = camera;
    toastText_ = "Reloaded " + scene_.levelName;
  } else {
    // The running level stays; the broken file is tried again only once it changes.
    levelWatch_.Record(*fileTime);
    toastText_ = "Reload failed - see console";
  }
  toastTime_ = kToastSeconds;
  Log(kLogInfo, "%s", toastText_.c_str());
}

}  // namespace qv
