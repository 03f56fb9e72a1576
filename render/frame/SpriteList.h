#pragma once
// Sprites, the CPU side of a frame: which Sprite entities are drawn (visible, not a template,
// not transparent, with a finite placement, inside the view), their quad's model matrix and last
// frame's, and the draw order (layer, then order, then farthest first); the flipbook cell of a
// sprite's sheet. Shared by both renderers; no GL, no Vulkan.
//
// Main thread.
#include <cstdint>
#include <unordered_map>
#include <vector>

#include <glm/mat4x4.hpp>
#include <glm/vec2.hpp>
#include <glm/vec3.hpp>
#include <glm/vec4.hpp>

#include "render/frame/FrameView.h"
#include "scene/Entity.h"

namespace qv {

class Scene;
struct Sprite;

struct SpriteDraw {
  Entity entity = kNullEntity;
  const Sprite* sprite = nullptr;
  glm::mat4 model{1.0f};
  glm::mat4 previousModel{1.0f};
  float depth = 0.0f;  // along the camera's forward axis
};

/// A sprite's frame in its sheet: "uUVTransform" (scale xy, offset zw) and "uUVClamp" (min xy,
/// max zw).
struct FlipbookFrame {
  glm::vec4 uvTransform{1.0f, 1.0f, 0.0f, 0.0f};
  glm::vec4 uvClamp{0.0f};
};
/// The UV transform and clamp of `frame` (clamped into the sheet) in a grid of columns x rows
/// (each at least 1, the product in 64 bits), flipped as asked; the clamp keeps half a texel
/// inside the frame unless the sprite is pixelated, so neighbouring cells never bleed in.
FlipbookFrame SpriteFrame(glm::ivec2 grid, int frame, bool flipX, bool flipY, glm::ivec2 imageSize, bool pixelated);

class SpriteList {
 public:
  /// Frames between sweeps of the history of sprites no longer drawn.
  static constexpr uint64_t kSweepFrames = 120;

  /// This frame's sprites in draw order; stamps their history.
  void Build(const Scene& scene, const FrustumPlaneSet& planes, glm::vec3 cameraPosition, glm::vec3 cameraForward,
             uint64_t frameCounter);
  const std::vector<SpriteDraw>& Sprites() const { return sprites_; }
  /// Forgets every sprite's history and this frame's list (level start: the list points into the
  /// old level's components).
  void ResetLevel() {
    history_.clear();
    sprites_.clear();
  }
  size_t HistorySize() const { return history_.size(); }

 private:
  struct History {
    uint64_t stamp = 0;
    glm::mat4 model{1.0f};
  };
  std::unordered_map<uint32_t, History> history_;
  std::vector<SpriteDraw> sprites_;
};

}  // namespace qv
