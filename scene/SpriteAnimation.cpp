// Sprite flipbooks: a sheet of columns x rows frames, a range of them played at a frame rate.
#include <algorithm>
#include <cmath>
#include <cstdint>

#include "scene/Scene.h"

namespace qv {

void Scene::UpdateSpriteAnimations(float dt) {
  if (!std::isfinite(dt)) return;
  Storage<Sprite>& sprites = registry.Pool<Sprite>();
  for (std::size_t i = 0, n = sprites.Size(); i < n; ++i) {
    Sprite& s = sprites.AtPosition(i);
    // In 64 bits: a sheet of 4096 x 4096 frames, or a first frame near INT32_MAX plus an
    // offset, must not overflow.
    const std::int64_t frames = std::int64_t{std::max(s.grid.x, 1)} * std::max(s.grid.y, 1);
    const std::int32_t count = std::max(s.frameCount, 1);
    std::int64_t frame = s.currentFrame;
    if (s.playing && s.fps > 0.0f && std::isfinite(s.fps) && count > 1) {
      double time = static_cast<double>(s.frameTime) + dt;
      if (!std::isfinite(time)) time = 0.0;
      std::int64_t offset;
      if (s.loop) {
        // Kept within one cycle: a float sum over days would stop advancing, and a frame index
        // from a huge time or rate would not fit an integer.
        const double cycle = count / static_cast<double>(s.fps);
        time = std::fmod(time, cycle);
        if (time < 0.0) time += cycle;
        offset = std::min<std::int64_t>(static_cast<std::int64_t>(time * s.fps), count - 1);
      } else {
        const double k = std::floor(time * s.fps);
        if (k >= count - 1) {
          offset = count - 1;
          s.playing = false;  // stops on the last frame as soon as it is reached
        } else {
          offset = static_cast<std::int64_t>(std::max(k, -1e18));
        }
      }
      s.frameTime = static_cast<float>(time);
      frame = std::int64_t{s.firstFrame} + offset;
    }
    s.currentFrame = static_cast<std::int32_t>(std::clamp<std::int64_t>(frame, 0, frames - 1));
  }
}

}  // namespace qv
