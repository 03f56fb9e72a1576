#pragma once
// The ray scene on the GPU that the path tracer and the GI probes trace: the bottom level (mesh
// BVHs, triangles, their attributes) in device-local buffers uploaded whole once per geometry
// version, with the skinned tail copied through the frame slot's staging buffer; the top level,
// instances, materials and lights in host-visible buffers of the frame slot; the texture array
// every layer of which is resampled on the GPU by "tex_to_layer.comp"; and the ray-tracing
// set both passes bind (18 bindings, one compute layout).
//
// Reads: the scene, the bindless textures, the environment map.
// Writes: the bottom-level buffers, the slot's top-level, material, light and parameter buffers,
// the texture array.
// Owns the ray-tracing and texture-copy layouts, the texture-copy pipeline, the 1 x 1 placeholder
// every unused image binding shows, the per-slot buffers and the CPU `RayScene`.
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include <glm/vec3.hpp>

#include "render/core/RayScene.h"
#include "vk/Context.h"
#include "vk/RayTracingRules.h"

namespace qv {
class Scene;
class VkRenderer;
}  // namespace qv

namespace qv::vk {

/// What the frame hands the path tracer and the GI probes.
struct RtInputs {
  glm::vec3 toSun{0.0f, 1.0f, 0.0f};  // any length
  glm::vec3 sunColor{0.0f};           // colour x strength; zero without a sun light
  float sunAngle = 0.0f;              // angular diameter, radians
  float skyBrightness = 1.0f;         // the sky seen directly
  float iblStrength = 1.0f;           // the sky as light
};

/// What a caller of `WriteSet` supplies; null members take the placeholders.
struct RtBindings {
  VkImageView irradiance = VK_NULL_HANDLE;
  VkImageView distance = VK_NULL_HANDLE;
  VkImageView image16 = VK_NULL_HANDLE;
  VkImageView image17 = VK_NULL_HANDLE;
  VkBuffer probeRays = VK_NULL_HANDLE;
  int paramsSlot = 0;  // 0 the path tracer's block, 1 the GI probes'
  VkImageView offsets = VK_NULL_HANDLE;
  VkBuffer counts = VK_NULL_HANDLE;
};

/// Figures of the ray-scene upload, for tests and benchmarks.
struct RtUploadCounts {
  uint32_t builds = 0;       // RayScene::Build calls
  uint32_t fullUploads = 0;  // bottom level uploaded whole
  uint32_t tailUploads = 0;  // only the dynamic tail copied
  uint32_t textureBuilds = 0;
  uint64_t frameBytes = 0;  // bytes written for the GPU by the last upload (top level, tail, full)
};

class RayTracingScene {
 public:
  /// Layouts, the texture-copy pipeline, the placeholder and the per-slot buffers. Always true:
  /// what fails only keeps path tracing and GI off.
  bool Init(VkRenderer& renderer);
  /// A compute pipeline of the ray-tracing layout; null without the layout or for the source the
  /// tests refuse.
  VkPipeline CreatePipeline(VkRenderer& renderer, const char* source);
  /// Builds the ray scene for this frame and uploads what changed; a second call in the same
  /// frame returns the first one's result. True when the scene's content changed.
  bool Upload(VkRenderer& renderer, VkCommandBuffer cmd, const Scene& scene);
  /// Lights for the rays into the current slot's light buffer; their count.
  int UploadLights(VkRenderer& renderer, const Scene& scene, std::vector<GpuLight>* lights);
  /// The block into the current slot's parameter buffer at offset slot x 512, flushed.
  void WriteParams(VkRenderer& renderer, int slot, const RtParams& params);
  /// A ray-tracing set from the current record's transient pool, or null when it is exhausted.
  VkDescriptorSet WriteSet(VkRenderer& renderer, const RtBindings& bindings);
  /// Binds `pipeline` and `set` for a compute dispatch.
  void Bind(VkCommandBuffer cmd, VkPipeline pipeline, VkDescriptorSet set) const;
  /// A new level: the ray scene is cleared and uploaded whole again.
  void Reset();
  void Shutdown(Context& ctx);

  const RayScene& Rays() const { return rayScene_; }
  /// This level's ray scene outgrew a storage binding: no path tracing, no GI.
  bool TooLarge() const { return tooLarge_; }
  const Image& Placeholder() const { return placeholder_; }
  /// The current slot's buffer the GI probes count moved and switched-off probes in.
  const Buffer& CountsBuffer(int slot) const { return frames_[slot].counts; }
  const RtUploadCounts& Counts() const { return counts_; }
  /// Layers of the texture array (0 before the first upload).
  uint32_t TextureLayers() const { return textures_.image ? textures_.layers : 0u; }
  const Image& TextureArray() const { return textures_; }
  /// The blocks last written: 0 the path tracer's, 1 the GI probes'.
  const RtParams& LastParams(int slot) const { return params_[slot]; }
  /// Test seams: the largest buffer a storage binding may cover (the device's limit at start)
  /// and a shader name to refuse in `CreatePipeline` (a compile failure).
  void SetBufferLimit(uint64_t bytes) { bufferLimit_ = bytes; }
  void SetFailingShader(const std::string& source) { failShader_ = source; }

 private:
  struct SlotBuffers {
    Buffer tlasNodes, tlasIndex, instances, materials, lights, params, counts, staging;
  };
  void UploadTextures(VkRenderer& renderer);
  bool BuffersFit();

  RayScene rayScene_;
  uint64_t uploadFrame_ = 0;  // the renderer's frame number at the last upload (0 none)
  bool uploadResult_ = false;
  int64_t geometryVersion_ = -1;
  int64_t textureVersion_ = -1;
  size_t nodeCapacity_ = 0, triCapacity_ = 0;
  Buffer blasNodes_, tris_, attrs_;
  SlotBuffers frames_[2];
  Image textures_;
  VkDescriptorSetLayout setLayout_ = VK_NULL_HANDLE, texCopySetLayout_ = VK_NULL_HANDLE;
  VkPipelineLayout layout_ = VK_NULL_HANDLE, texCopyLayout_ = VK_NULL_HANDLE;
  VkPipeline texCopy_ = VK_NULL_HANDLE;
  Image placeholder_;
  RtParams params_[2];
  RtUploadCounts counts_;
  uint64_t bufferLimit_ = 0;
  bool tooLarge_ = false;
  std::string failShader_;
};

}  // namespace qv::vk
