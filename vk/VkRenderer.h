#pragma once
// The Vulkan scene renderer: its settings (copied from the OpenGL renderer's `RenderSettings`
// before every frame), the one-time set-up of samplers, descriptor layouts, fixed images,
// per-frame records and every pipeline, the per-level reset and the release of its GPU objects.
// Everything runs on the main thread through a `vk::Context`.
//
//   VkRenderer renderer;
//   if (!renderer.Init(ctx)) return Fatal(...);
//   if (ctx.BeginFrame()) { renderer.Render(scene, camera, dt); ... ctx.EndFrame(); }
//   renderer.Shutdown();
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include <glm/vec3.hpp>

#include "render/Material.h"
#include "render/Mesh.h"
#include "render/frame/FrameReport.h"
#include "render/Texture.h"
#include "vk/Context.h"

namespace qv {

class Scene;
struct Camera;

class VkRenderer {
 public:
  /// Slots of the bindless texture array (binding 25).
  static constexpr uint32_t kMaxTextures = 4096;
  /// Slots 0 white, 1 flat normal, 2 to 4 render targets; textures follow.
  static constexpr uint32_t kFixedTextureSlots = 5;
  /// Particles the shared particle buffer holds at start, 48 bytes each.
  static constexpr uint32_t kParticleCapacity = 4096;
  static constexpr uint32_t kParticleBytes = 48;

  /// What `Application::SyncVkSettings` copies before every frame; the defaults matter only
  /// until the first copy.
  struct Settings {
    bool sunShadows = true;
    bool shadows = true;
    bool ambientOcclusion = true;
    bool bloom = true;
    bool taa = true;
    bool ssr = true;
    bool volumetricFog = true;
    bool depthOfField = true;
    bool lightProbes = true;
    float shadowDistance = 150.0f;  // metres
    float aoRadius = 0.6f;
    float aoIntensity = 1.4f;
    bool virtualGeometry = true;
    float vgError = 1.0f;
    int32_t debugView = 0;
    bool motionBlur = true;
    float shutter = 0.5f;
    float renderScale = 1.0f;
    float taaSharpen = 0.25f;
    bool pathTracing = false;
    int32_t pathBounces = 4;
    bool gi = false;
    bool giRelocation = true;
    bool lods = true;
    bool shadowCache = true;
    bool occlusionCulling = true;
    bool contactShadows = false;
    bool vrs = true;
    float vrsThreshold = 0.01f;
  };

  /// One frame in flight's host-visible buffers, its two scene sets (camera view, mirror view)
  /// and the pool its per-pass sets come from.
  struct FrameData {
    vk::Buffer uniforms;  // two Frame blocks: camera at 0, mirror at 2048
    vk::Buffer objects, previousObjects, materials, lights, joints, previousJoints, lampMatrices;
    vk::Buffer curves, emitters, particleCounts, particleJobs, instanceIds;
    vk::Buffer cullData, cullCounters, cullReadback, savingsCounter;
    VkDescriptorSet sceneSets[2] = {VK_NULL_HANDLE, VK_NULL_HANDLE};
    VkDescriptorPool transientPool = VK_NULL_HANDLE;
    std::vector<uint32_t> particleReadbackEntities;
    bool particleReadback = false;
    uint32_t shadingRateTiles = 0;
  };

  /// One graphics pipeline's fixed state; shaders and layout are given beside it.
  struct PipelineDesc {
    std::vector<VkFormat> colorFormats;
    std::vector<uint32_t> writeMasks;  // per attachment; missing entries write all four channels
    VkFormat depthFormat = VK_FORMAT_UNDEFINED;
    bool depthTest = false;            // less-or-equal
    bool depthWrite = false;
    bool depthBias = false;            // with depth clamp: constant 2.0, slope 2.5
    bool vertexInput = false;          // the 88-byte Vertex at binding 0
    int blend = 0;                     // attachment 0: 0 none, 1 alpha, 2 additive with alpha, 3 additive, 4 one + src alpha
    bool glDialect = false;            // the fragment stage is an OpenGL-dialect source
    bool shadingRate = false;          // accepts a fragment shading rate where the device has them
  };

  /// The required pipelines, in the order `Init` builds them.
  enum Pipeline : int {
    kOpaqueMesh, kTransparentMesh, kTransparentMeshDepthWrite, kSky, kDepthPrepass, kShadow,
    kAlphaParticles, kAdditiveParticles, kTonemap, kAmbientOcclusion, kAoBlur, kBloomDown, kBloomUp,
    kTaa, kReflections, kReflectionBlur, kReflectionComposite, kVolumetricFog, kFogApply, kFocus,
    kDepthOfField, kDofComposite, kMotionBlur, kLuminance, kLuminanceReduce, kExposureAdapt,
    kAtmosphere, kParticleSim, kParticleKeys, kParticleSort, kVgCull,
    kRequiredPipelines
  };

  VkRenderer();
  ~VkRenderer();
  VkRenderer(const VkRenderer&) = delete;
  VkRenderer& operator=(const VkRenderer&) = delete;

  /// Builds every device object the renderer draws with; false when it cannot draw (the failing
  /// step has logged why).
  bool Init(vk::Context& ctx);
  /// Drops the per-level caches; nothing without a context.
  void StartLevel();
  /// Releases every GPU object; nothing without a context.
  void Shutdown();
  /// Records a frame into the context's current command buffer; the acquired image ends in
  /// COLOR_ATTACHMENT_OPTIMAL. Until the scene passes exist it clears the image to `kClearColor`.
  void Render(Scene& scene, const Camera& camera, float dt);
  /// The sky's ambient light towards a direction (black until the environment is rendered).
  glm::vec3 AmbientAt(glm::vec3 direction) const;

  /// The colour a frame is cleared to until the scene passes draw it (exact bytes in an 8-bit
  /// swapchain: 24, 40, 64).
  static constexpr float kClearColor[4] = {24.0f / 255.0f, 40.0f / 255.0f, 64.0f / 255.0f, 1.0f};

  // --- pipelines ---
  VkPipeline CreatePipeline(const std::string& vertex, const std::string& fragment, const PipelineDesc& desc,
                            VkPipelineLayout layout);
  /// A null layout means the particle compute layout.
  VkPipeline CreateComputePipeline(const std::string& compute, bool glDialect, VkPipelineLayout layout);
  /// A full-screen pass: `vk_fullscreen.vert` and the fragment shader into one colour attachment.
  VkPipeline CreatePostPipeline(const std::string& fragment, VkFormat format, int blend, bool glDialect);

  // --- bindless textures and descriptor writes ---
  /// The texture's bindless slot, uploading it on first use; -1 for no texture, no pixels, an
  /// image the device cannot make, a broken precompressed level or a full array.
  int TextureIndex(const std::shared_ptr<Texture>& texture);
  /// Writes exactly one descriptor: images for samplers and storage images, else the whole buffer.
  void WriteDescriptor(VkDescriptorSet set, uint32_t binding, VkDescriptorType type, VkBuffer buffer,
                       VkImageView view, VkSampler sampler, VkImageLayout layout, uint32_t element);
  /// The same into both scene sets of a frame record.
  void WriteFrameDescriptor(FrameData& frame, uint32_t binding, VkDescriptorType type, VkBuffer buffer,
                            VkImageView view, VkSampler sampler, VkImageLayout layout, uint32_t element);
  /// Fragment size 1 x 1 with the shading-rate image deciding (true) or nothing deciding (false);
  /// nothing on a device without shading rates.
  void SetShadingRate(VkCommandBuffer cmd, bool useImage);

  Settings settings;
  /// Milliseconds the driver spent creating pipelines so far (start-up figures of the benchmarks).
  double pipelineMs = 0.0;
  /// The last frame's statistics, GPU pass times, exposure and sky light: the same record the
  /// OpenGL renderer fills, for whoever reads the renderer in use.
  const FrameReport& Report() const { return report_; }

  // Read-only views for tests and the passes that come with later frames.
  const vk::Context* Ctx() const { return ctx_; }
  VkPipeline PipelineAt(int index) const { return pipelines_[index]; }
  VkPipeline ShadingRatePipeline() const { return vrsPipeline_; }
  size_t TextureCount() const { return textures_.size(); }
  const vk::Image& TextureAt(int slot) const { return textures_[slot]; }
  size_t MaterialCount() const { return materials_.size(); }
  const FrameData& Frame(int slot) const { return frames_[slot]; }
  VkDescriptorSetLayout SceneSetLayout() const { return sceneLayout_; }
  VkPipelineLayout MeshLayout() const { return meshLayout_; }
  const std::vector<std::pair<uint32_t, uint32_t>>& ParticleFreeList() const { return particleFree_; }

 private:
  bool CreateSamplers();
  bool CreateSetLayouts();
  void CreatePipelineLayouts();
  void CreateFixedImages();
  bool CreateFrameData(FrameData& frame);
  void DestroyFrameData(FrameData& frame);
  void BuildPipelines();

  vk::Context* ctx_ = nullptr;
  FrameReport report_;
  uint64_t renderCounter_ = 0;
  uint64_t shadowFrame_ = 0;
  uint64_t particleFrame_ = 0;
  FrameData frames_[2];

  VkDescriptorSetLayout sceneLayout_ = VK_NULL_HANDLE;
  VkDescriptorSetLayout postLayout_ = VK_NULL_HANDLE;
  VkDescriptorSetLayout particleSetLayout_ = VK_NULL_HANDLE;
  VkDescriptorSetLayout cullSetLayout_ = VK_NULL_HANDLE;
  VkDescriptorSetLayout vrsSetLayout_ = VK_NULL_HANDLE;
  VkDescriptorPool scenePool_ = VK_NULL_HANDLE;
  VkPipelineLayout meshLayout_ = VK_NULL_HANDLE;
  VkPipelineLayout postPipelineLayout_ = VK_NULL_HANDLE;
  VkPipelineLayout particleLayout_ = VK_NULL_HANDLE;
  VkPipelineLayout cullLayout_ = VK_NULL_HANDLE;
  VkPipelineLayout vrsLayout_ = VK_NULL_HANDLE;
  VkPipelineLayout atmosphereLayout_ = VK_NULL_HANDLE;

  std::array<VkPipeline, kRequiredPipelines> pipelines_{};
  VkPipeline vrsPipeline_ = VK_NULL_HANDLE;

  VkSampler materialSampler_ = VK_NULL_HANDLE;
  VkSampler environmentSampler_ = VK_NULL_HANDLE;
  VkSampler linearClampSampler_ = VK_NULL_HANDLE;
  VkSampler nearestClampSampler_ = VK_NULL_HANDLE;
  VkSampler pixelSampler_ = VK_NULL_HANDLE;
  VkSampler shadowSampler_ = VK_NULL_HANDLE;

  // Shared buffers of the scene.
  vk::Buffer particleBuffer_, particleKeys_, morphBuffer_;
  uint32_t particleCapacity_ = 0;
  VkDeviceSize particleKeyBytes_ = 0;
  std::vector<std::pair<uint32_t, uint32_t>> particleFree_;  // {first, count}

  // Bindless textures and materials.
  struct CachedTexture {
    int slot = -1;
    std::shared_ptr<Texture> texture;  // keeps the address from being reused while cached
  };
  std::vector<vk::Image> textures_;
  std::unordered_map<const Texture*, CachedTexture> textureCache_;
  std::unordered_map<int, int> nearestTwins_;
  std::vector<std::shared_ptr<Material>> materials_;
  std::unordered_map<const Material*, uint32_t> materialIndex_;
  std::shared_ptr<Mesh> quad_;

  // Fixed-size images.
  vk::Image cascades_, lampAtlas_, environment_, lightmapPlaceholder_, probePlaceholder_;
  std::vector<VkImageView> cascadeLayerViews_;
  vk::Buffer shReadback_[2], exposureReadback_[2];

  // Per-level names of the baked inputs ("?" when none is loaded).
  std::string lightmapName_ = "?", probeName_ = "?", gradingName_ = "?";
  std::string environmentKey_;
};

/// Clears the acquired swapchain image and leaves it in COLOR_ATTACHMENT_OPTIMAL, as
/// `vk::Context::EndFrame` expects it.
void ClearCurrentImage(vk::Context& ctx, const float rgba[4]);

/// Viewport (depth 0..1) and scissor of a rectangle; flipped, the viewport starts at the bottom
/// edge with a negative height, so OpenGL-style clip space comes out upright.
void SetViewportAndScissor(VkCommandBuffer cmd, VkRect2D rect, bool flip);

}  // namespace qv
