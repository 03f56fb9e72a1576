#pragma once
// Variable-rate shading ("vk_vrs.comp"): before the main pass, a compute pass turns last frame's
// picture (the current TAA history) into one shading rate per 16 x 16 tile, and the savings of
// this slot's previous use are read back. Only devices with fragment shading rates have the
// pipeline; on others nothing here runs and every pass shades every pixel.
//
// Reads: the TAA history, the normal-and-motion target, the exposure, the slot's savings counter.
// Writes: the shading-rate image (FRAGMENT_SHADING_RATE_ATTACHMENT_OPTIMAL after a run), the
// slot's savings counter.
// Owns the rate pipeline with its set and pipeline layouts, the rate image and the savings
// counters of both frame slots.
#include <cstdint>

#include "vk/Context.h"

namespace qv {
class VkRenderer;
struct WorldSettings;
}  // namespace qv

namespace qv::vk {

class ShadingRatePass {
 public:
  /// The layouts and the counters, and the pipeline where the device has shading rates; false
  /// when a layout cannot be made.
  bool Init(VkRenderer& renderer);
  /// Builds this frame's rates when `on` and the device has them; true (and `Active`) when the
  /// rate image was built.
  bool Record(VkRenderer& renderer, VkCommandBuffer cmd, bool on, VkExtent2D extent, const WorldSettings& world,
              VkImageView history, VkImageView normalMotion, VkImageView exposure);
  void Shutdown(Context& ctx);

  /// The rate image was built this frame: the main pass's opaque surfaces use it.
  bool Active() const { return active_; }
  const Image& RateImage() const { return image_; }
  VkPipeline Pipeline() const { return pipeline_; }
  VkPipelineLayout Layout() const { return layout_; }
  VkDescriptorSetLayout SetLayout() const { return setLayout_; }

 private:
  bool Prepare(VkRenderer& renderer, VkCommandBuffer cmd, VkExtent2D extent, const WorldSettings& world,
               VkImageView history, VkImageView normalMotion, VkImageView exposure);

  VkDescriptorSetLayout setLayout_ = VK_NULL_HANDLE;
  VkPipelineLayout layout_ = VK_NULL_HANDLE;
  VkPipeline pipeline_ = VK_NULL_HANDLE;
  Image image_;
  Buffer savings_[2];           // per frame slot: tiles shaded coarser x 256
  uint32_t tiles_[2] = {0, 0};  // tiles of the slot's last rate image, 0 none pending
  bool active_ = false;
  float saved_ = 0.0f;  // share of pixels shaded coarser, two frames late
};

}  // namespace qv::vk
