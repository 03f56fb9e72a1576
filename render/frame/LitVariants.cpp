/*
 * Tests for stillness by comparing matrix bytes, so even 0 against -0 counts as movement.
 */
#include "render/frame/LitVariants.h"

#include <cstring>

#include "render/frame/FrameGather.h"

namespace qv {

bool CameraStill(const glm::mat4& viewProj, const glm::mat4& previousViewProj) {
  return std::memcmp(&viewProj, &previousViewProj, sizeof(glm::mat4)) == 0;
}

bool ItemsStill(const GatheredFrame& frame) {
  const size_t items = frame.modelMatrices.size();
  // Equal sizes are checked first so that memcmp stays within both arrays.
  return frame.prevModelMatrices.size() == items && items >= 1 &&
         std::memcmp(frame.modelMatrices.data(), frame.prevModelMatrices.data(), items * sizeof(glm::mat4)) == 0;
}

}  // namespace qv
