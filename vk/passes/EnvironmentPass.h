#pragma once
// The sky as an environment map (512 x 256, RGBA16F, full mip chain) and as nine spherical-
// harmonics coefficients of ambient light, rebuilt only when the environment key changes: the
// physical sky rendered on the GPU (OpenGL's "atmosphere.frag"), the level's sky image, or the
// procedural gradient. A physical sky's harmonics come back from mip 3 when its frame slot comes
// round again.
//
// Reads: the world's sky settings, the sun; the slot's read-back of a physical sky.
// Writes: the environment map (scene binding 6, SHADER_READ_ONLY_OPTIMAL between frames), the
// slot's read-back buffer.
// Owns the environment map, the atmosphere pipeline and its layout, both read-back buffers, the
// harmonics and the key of what the map shows.
#include <array>
#include <string>

#include <glm/vec3.hpp>

#include "vk/Context.h"

namespace qv {
class VkRenderer;
struct WorldSettings;
}  // namespace qv

namespace qv::vk {

class EnvironmentPass {
 public:
  /// The map (cleared to black, readable), the read-back buffers and the atmosphere pipeline;
  /// before the frame records, whose scene sets name the map. False without the pipeline.
  bool Init(VkRenderer& renderer);
  /// A new level builds its environment again.
  void StartLevel() { key_.clear(); }
  /// The harmonics of this slot's last physical sky, when one was read back.
  void ReadBack(Context& ctx);
  /// Rebuilds the map and the harmonics when their key changed.
  void Record(VkRenderer& renderer, VkCommandBuffer cmd, const WorldSettings& world, glm::vec3 toSun,
              glm::vec3 sunColor);
  void Shutdown(Context& ctx);

  const Image& Map() const { return map_; }
  const std::string& Key() const { return key_; }
  const std::array<float, 27>& Sh() const { return sh_; }
  /// The map shows the physical sky.
  bool PhysicalSky() const { return physical_; }
  VkPipeline Pipeline() const { return pipeline_; }

 private:
  Image map_;
  VkPipelineLayout layout_ = VK_NULL_HANDLE;
  VkPipeline pipeline_ = VK_NULL_HANDLE;
  Buffer readback_[2];
  bool pending_[2] = {false, false};
  std::array<float, 27> sh_{};
  bool shValid_ = false;
  bool physical_ = false;
  std::string key_;
};

}  // namespace qv::vk
