/*
 * Tests item boxes in parallel chunks, each writing the flag words of its own index range. Chunks
 * share only the culled counter, and the flags stay in place for later readers until the next run.
 */
#include "render/frame/Culling.h"

#include <atomic>

#include "app/core/WorkerPool.h"
#include "render/frame/FrameGather.h"

namespace qv {

uint32_t Culling::Run(const GatheredFrame& frame, const FrustumPlaneSet& cameraPlanes,
                      const std::array<FrustumPlaneSet, 4>& cascadePlanes, bool sunExists) {
  flags_.resize(frame.items.size());
  std::atomic<uint32_t> culled{0};
  WorkerPool::Instance().ParallelFor(frame.items.size(), kCullGrain, [&](size_t begin, size_t end) {
    uint32_t count = 0;
    for (size_t i = begin; i < end; ++i) {
      const DrawItem& item = frame.items[i];
      if (!item.boxValid) {
        // Such an item skips the count too, so it is never reported as culled.
        flags_[i] = ~0u;  // visible everywhere, casting into every cascade
        continue;
      }
      flags_[i] = 0;
      if (BoxIntersectsPlanes(cameraPlanes, item.boxCenter, item.boxHalfExtents)) {
        flags_[i] |= kCameraBit;
      } else {
        ++count;
      }
      // Without a sun or a shadow, only the camera bit can be set.
      if (!sunExists || !item.castsShadows) continue;
      for (int k = 0; k < 4; ++k) {
        if (BoxIntersectsPlanes(cascadePlanes[k], item.boxCenter, item.boxHalfExtents)) flags_[i] |= CascadeBit(k);
      }
    }
    // One addition per chunk keeps threads from contending on the counter for every item.
    culled.fetch_add(count, std::memory_order_relaxed);
  });
  return culled.load();
}

}  // namespace qv
