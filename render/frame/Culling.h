#pragma once
// Visibility of a gathered frame's items: one flag word per item, bit 0 for the camera and bits
// 1..4 for the sun's shadow cascades (set only for items that cast shadows, whatever the camera
// sees). An item without a usable box (skinned, or no mesh) is visible everywhere.
//
// Main thread; the test fans out to the worker pool. GPU-free, shared by both renderers.
#include <array>
#include <cstdint>
#include <vector>

#include "render/frame/FrameView.h"

namespace qv {

struct GatheredFrame;

class Culling {
 public:
  static constexpr uint32_t kCameraBit = 1u;
  static constexpr uint32_t CascadeBit(int cascade) { return 2u << cascade; }
  /// Items per parallel chunk.
  static constexpr size_t kCullGrain = 512;

  /// Tests every item against the camera planes and, when a sun exists, every casting item
  /// against each cascade's planes; returns how many lie outside the camera's view.
  uint32_t Run(const GatheredFrame& frame, const FrustumPlaneSet& cameraPlanes,
               const std::array<FrustumPlaneSet, 4>& cascadePlanes, bool sunExists);
  /// Parallel to the gathered items.
  const std::vector<uint32_t>& Flags() const { return flags_; }
  /// For occlusion culling, which clears the camera bit of hidden items.
  std::vector<uint32_t>& MutableFlags() { return flags_; }

 private:
  std::vector<uint32_t> flags_;
};

}  // namespace qv
