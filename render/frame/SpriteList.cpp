/*
 * Turns the scene's sprites into a sorted draw list and computes the texture window of a flipbook
 * cell. Build filters and culls the sprites, pairs each matrix with the one from the frame before
 * through a history keyed by entity, and sorts last. The history relies on a frame counter that
 * rises by one per call; the list holds pointers to the scene's Sprite components, so it must not
 * outlive them.
 */
#include "render/frame/SpriteList.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "scene/Scene.h"

namespace qv {

FlipbookFrame SpriteFrame(glm::ivec2 grid, int frame, bool flipX, bool flipY, glm::ivec2 imageSize, bool pixelated) {
  const int64_t columns = std::max(1, grid.x);
  const int64_t rows = std::max(1, grid.y);
  // 64 bits: a sheet of 65536 x 65536 frames would overflow the product in 32.
  const int64_t f = std::clamp<int64_t>(frame, 0, columns * rows - 1);
  const float c = static_cast<float>(columns);
  const float r = static_cast<float>(rows);
  // In a 4 x 2 grid, frame 5 is column 1, row 1, so the offset is (0.25, 0.5) and the scale (0.25,
  // 0.5).
  const float ou = static_cast<float>(f % columns) / c;
  const float ov = static_cast<float>(f / columns) / r;
  FlipbookFrame out;
  out.uvTransform = {1.0f / c, 1.0f / r, ou, ov};
  // A flip negates the scale and starts from the cell's far edge: an offset of 0.25 becomes 0.5
  // with scale -0.25, covering the same cell backwards. The clamp below uses the unflipped offset,
  // so its minimum stays below its maximum.
  if (flipX) {
    out.uvTransform.x = -out.uvTransform.x;
    out.uvTransform.z += 1.0f / c;
  }
  if (flipY) {
    out.uvTransform.y = -out.uvTransform.y;
    out.uvTransform.w += 1.0f / r;
  }
  const float eu = pixelated ? 0.0f : 0.5f / static_cast<float>(std::max(1, imageSize.x));
  const float ev = pixelated ? 0.0f : 0.5f / static_cast<float>(std::max(1, imageSize.y));
  out.uvClamp = {ou + eu, ov + ev, ou + 1.0f / c - eu, ov + 1.0f / r - ev};
  return out;
}

void SpriteList::Build(const Scene& scene, const FrustumPlaneSet& planes, glm::vec3 cameraPosition,
                       glm::vec3 cameraForward, uint64_t frameCounter) {
  sprites_.clear();
  const Registry& registry = scene.registry;
  const Storage<Template>* templates = registry.FindPool<Template>();
  for (Entity e : registry.View<Sprite, WorldTransform>()) {
    const Sprite& sprite = registry.Get<Sprite>(e);
    // Written as a negated comparison so that an alpha that is not a number is rejected as well.
    if (!sprite.visible || !(sprite.color.a > 0.0f) || (templates && templates->Contains(e))) continue;
    glm::mat4 local(1.0f);
    local[0] = glm::vec4(sprite.rightAxis * sprite.size.x, 0.0f);
    local[1] = glm::vec4(sprite.upAxis * sprite.size.y, 0.0f);
    // Parallel or zero axes make this normalize yield NaN, which the finite check below then
    // drops.
    local[2] = glm::vec4(glm::normalize(glm::cross(sprite.rightAxis, sprite.upAxis)), 0.0f);
    local[3] = glm::vec4(sprite.center, 1.0f);
    const glm::mat4 model = registry.Get<WorldTransform>(e).matrix * local;
    if (!FiniteMatrix(model)) continue;  // NaN in every pixel it covers
    const glm::vec3 center(model[3]);
    // The quad reaches half a unit each way along its two axes, so half the summed absolute
    // columns bounds it in world space. The small addition gives a flat sprite's box some
    // thickness.
    const glm::vec3 half = (glm::abs(glm::vec3(model[0])) + glm::abs(glm::vec3(model[1]))) * 0.5f + 0.001f;
    if (!BoxIntersectsPlanes(planes, center, half)) continue;
    History& history = history_[static_cast<uint32_t>(e)];
    // Only a stamp from the directly preceding frame counts; after a gap the sprite reports no
    // motion. The test for a stamp above 0 matters in frame 1, where a fresh entry's 0 would
    // otherwise pass and supply an identity matrix.
    const glm::mat4 previous = history.stamp + 1 == frameCounter && history.stamp > 0 ? history.model : model;
    history.stamp = frameCounter;
    history.model = model;
    sprites_.push_back({e, &sprite, model, previous, glm::dot(center - cameraPosition, cameraForward)});
  }
  if (frameCounter % kSweepFrames == 0) {
    std::erase_if(history_, [frameCounter](const auto& entry) { return entry.second.stamp != frameCounter; });
  }
  // Layer, then order, then farthest first; a depth that is not a number counts as the farthest.
  auto far = [](float depth) { return std::isnan(depth) ? std::numeric_limits<float>::infinity() : depth; };
  // The stable sort keeps full ties in registry order, so they do not swap from sorting alone.
  std::stable_sort(sprites_.begin(), sprites_.end(), [&](const SpriteDraw& a, const SpriteDraw& b) {
    if (a.sprite->layer != b.sprite->layer) return a.sprite->layer < b.sprite->layer;
    if (a.sprite->order != b.sprite->order) return a.sprite->order < b.sprite->order;
    return far(a.depth) > far(b.depth);
  });
}

}  // namespace qv
