/*
 * Decides for each frame whether accumulated path-tracing samples are kept, capped or dropped, by
 * comparing hashes of the inputs with those of the previous call. A changed camera, size or
 * instance count restarts the count; other changes only limit it.
 */
#include "render/core/PathAccumulation.h"

#include <algorithm>
#include <cmath>

#include "render/core/RayScene.h"

namespace qv {

void PathAccumulation::Update(bool resized, bool sceneChanged, uint64_t instanceCount, const glm::mat4& viewProj,
                              std::span<const GpuLight> lights, glm::vec3 toSun, glm::vec3 sunColor, float skyIntensity,
                              float skyLight, int maxBounces, bool& reset, bool& capped) {
  reset = resized || instanceCount != instanceCount_;
  instanceCount_ = instanceCount;
  uint64_t hash = kFnvOffsetBasis;
  HashQuantized(hash, &viewProj[0][0], 16, 100000.0);
  reset = reset || hash != cameraHash_;
  cameraHash_ = hash;
  // Continues from the camera hash, so a camera change alters the scene hash too; reset then takes
  // precedence over the cap.
  if (!lights.empty()) HashQuantized(hash, &lights[0].posRange.x, lights.size() * 20, 1000.0);
  HashQuantized(hash, &toSun.x, 3, 10000.0);
  HashQuantized(hash, &sunColor.x, 3, 1000.0);
  HashQuantized(hash, &skyIntensity, 1, 1000.0);
  HashQuantized(hash, &skyLight, 1, 1000.0);
  const uint32_t bounces = static_cast<uint32_t>(maxBounces);
  // Splitting by shifts fixes the byte order that is hashed.
  const unsigned char bytes[4] = {static_cast<unsigned char>(bounces), static_cast<unsigned char>(bounces >> 8),
                                  static_cast<unsigned char>(bounces >> 16), static_cast<unsigned char>(bounces >> 24)};
  HashBytes(hash, bytes, 4);
  capped = sceneChanged || hash != sceneHash_;
  sceneHash_ = hash;
  if (reset) {
    samples_ = 0;
  } else if (capped) {
    samples_ = std::min(samples_, kHistoryCap);
  }
  // Counts the current frame, so a reset leaves samples_ at 1.
  ++samples_;
  ++frame_;
}

}  // namespace qv
