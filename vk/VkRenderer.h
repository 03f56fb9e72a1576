#pragma once
// The Vulkan scene renderer: its settings (the OpenGL renderer's `RenderSettings`, handed over
// before every frame), the one-time set-up of samplers, descriptor layouts, fixed images,
// per-frame records and every pipeline, the per-level reset and the release of its GPU objects.
// Everything runs on the main thread through a `vk::Context`.
//
//   VkRenderer renderer;
//   if (!renderer.Init(ctx)) return Fatal(...);
//   if (ctx.BeginFrame()) { renderer.Render(scene, camera, dt); ... ctx.EndFrame(); }
//   renderer.Shutdown();
#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <glm/mat3x3.hpp>
#include <glm/mat4x4.hpp>
#include <glm/vec2.hpp>
#include <glm/vec3.hpp>
#include <glm/vec4.hpp>

#include "render/core/Cluster.h"
#include "render/core/LightProbeGrid.h"
#include "render/core/Material.h"
#include "render/core/Mesh.h"
#include "render/core/GiProbeLayout.h"
#include "render/core/PathAccumulation.h"
#include "render/core/RayScene.h"
#include "render/core/RenderSettings.h"
#include "render/frame/FrameReport.h"
#include "render/core/Texture.h"
#include "render/core/VirtualGeometryJobs.h"
#include "render/core/MeshPartShape.h"
#include "render/frame/Culling.h"
#include "render/frame/DrawItems.h"
#include "render/frame/DrawLists.h"
#include "render/frame/FrameGather.h"
#include "render/frame/FrameLights.h"
#include "render/frame/ParticleFrame.h"
#include "render/frame/OcclusionCulling.h"
#include "render/frame/SceneOrder.h"
#include "render/frame/ShadowAtlas.h"
#include "render/frame/SpriteList.h"
#include "scene/Entity.h"
#include "scene/RenderComponents.h"
#include "vk/BakedLighting.h"
#include "vk/BindlessTextures.h"
#include "vk/Context.h"
#include "vk/DescriptorLayouts.h"
#include "vk/DrawPacking.h"
#include "vk/FrameRules.h"
#include "vk/FrameState.h"
#include "vk/MeshBuffers.h"
#include "vk/RayTracingRules.h"
#include "vk/Samplers.h"
#include "vk/SceneTargets.h"
#include "vk/ShaderRecords.h"
#include "vk/ShadowPlan.h"
#include "vk/passes/Passes.h"

namespace qv {

class Scene;
struct Camera;
struct WorldSettings;
struct MorphWeights;
struct NameComponent;

namespace vk {
/// How a pipeline's first colour attachment blends, by colour factors (source + destination);
/// alpha always adds one + one-minus-source-alpha: Alpha is src alpha + one-minus-src-alpha,
/// AdditiveAlpha src alpha + one, Additive one + one, OneSrcAlpha one + src alpha.
enum class BlendMode : std::uint8_t { None, Alpha, AdditiveAlpha, Additive, OneSrcAlpha };
}  // namespace vk

class VkRenderer {
 public:
  /// The scene set's bindless texture array, the last binding, and its slots.
  static constexpr uint32_t kTextureBinding = 27;
  static constexpr uint32_t kMaxTextures = 4096;
  /// Slots 0 white, 1 flat normal, 2 to 4 render targets; textures follow.
  static constexpr uint32_t kFixedTextureSlots = 5;
  /// Particles the shared particle buffer holds at start, 48 bytes each.
  static constexpr uint32_t kParticleCapacity = 4096;
  static constexpr uint32_t kParticleBytes = 48;
  /// The stages of every push-constant range (`vk::Context::CreatePipelineLayout`).
  static constexpr VkShaderStageFlags kPushStages = VK_SHADER_STAGE_ALL_GRAPHICS | VK_SHADER_STAGE_COMPUTE_BIT;
  /// Pixels on a side of the square one shading rate covers.
  static constexpr uint32_t kShadingRateTile = 16;

  /// One frame in flight's host-visible buffers, its two scene sets (camera view, mirror view)
  /// and the pool its per-pass sets come from.
  struct FrameData {
    vk::Buffer uniforms;  // two Frame blocks: camera at 0, mirror at 2048
    vk::Buffer objects, previousObjects, materials, lights, joints, previousJoints, lampMatrices;
    vk::Buffer curves, emitters, particleCounts, particleJobs, instanceIds;
    VkDescriptorSet sceneSets[2] = {VK_NULL_HANDLE, VK_NULL_HANDLE};
    VkDescriptorPool transientPool = VK_NULL_HANDLE;
    std::vector<Entity> particleReadbackEntities;
    bool particleReadback = false;
    /// The particle frame's Prepare whose records and curve rows `emitters` and `curves` hold;
    /// 0 nothing (either buffer new).
    uint64_t particleCopied = 0;
    /// The particle programs' set, kept for the record's life in a pool of its own: one made
    /// from the transient pool every frame costs some drivers a fresh allocation each time.
    VkDescriptorPool particlePool = VK_NULL_HANDLE;
    VkDescriptorSet particleSet = VK_NULL_HANDLE;
    /// `particleSetVersion_` when the set's bindings were last written; 0 never.
    uint64_t particleSetVersion = 0;
    /// The simulation's commands before the keys, and the sort's.
    vk::KeptParticleCommands particleSteps, particleSort;
    /// Storage-buffer bindings replaced while this record's last frame may still be running:
    /// written into its sets when its next frame starts, after its fence wait.
    std::vector<std::pair<uint32_t, VkBuffer>> pendingWrites;
    /// The same for image bindings (the GI atlases at 22 to 24).
    struct ImageWrite {
      uint32_t binding = 0;
      VkImageView view = VK_NULL_HANDLE;
      VkSampler sampler = VK_NULL_HANDLE;
    };
    std::vector<ImageWrite> pendingImageWrites;
  };

  using GpuMesh = vk::GpuMesh;

  using MorphDraw = vk::MorphDraw;

  /// One graphics pipeline's fixed state; shaders and layout are given beside it.
  struct PipelineDesc {
    std::vector<VkFormat> colorFormats;
    std::vector<uint32_t> writeMasks;  // per attachment; missing entries write all four channels
    VkFormat depthFormat = VK_FORMAT_UNDEFINED;
    bool depthTest = false;  // less-or-equal
    bool depthWrite = false;
    bool depthWriteDynamic = false;  // depthWrite is set while recording (vkCmdSetDepthWriteEnable)
    bool depthBias = false;          // with depth clamp: constant 2.0, slope 2.5
    bool vertexInput = false;        // the 88-byte Vertex at binding 0
    uint32_t skipAttributes = 0;     // bit n: the vertex stage does not read location n
    vk::BlendMode blend = vk::BlendMode::None;
    bool glDialect = false;        // the fragment stage is an OpenGL-dialect source
    bool glDialectVertex = false;  // the vertex stage is one
    bool shadingRate = false;      // accepts a fragment shading rate where the device has them
    bool srgbOutput = false;       // fragment constant 0: the target encodes sRGB itself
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
  /// COLOR_ATTACHMENT_OPTIMAL holding the tone-mapped picture.
  void Render(Scene& scene, const Camera& camera, float dt);
  /// The sky's ambient light towards a direction: IBL strength x the sky harmonics; black for a
  /// zero or non-finite direction and before the first environment.
  glm::vec3 AmbientAt(glm::vec3 direction) const;

  // --- scene buffers ---
  /// The mesh's place in the shared buffers, uploading it on first use. A mesh whose indices
  /// reach past its vertices is refused (a zero record, warned once).
  const GpuMesh& MeshFor(const std::shared_ptr<Mesh>& mesh);
  /// Makes the buffer at least `size` bytes: max(4096, 1.5 x size) when replaced, old contents
  /// not kept, the old buffer deferred.
  void EnsureBuffer(vk::Buffer& buffer, VkDeviceSize size, VkBufferUsageFlags usage, bool mapped);
  /// Makes a mapped storage buffer of the current record at least `size` bytes (exactly 2 x size
  /// when replaced) and keeps scene binding `binding` (-1 none) of that record pointing at it.
  void Grow(vk::Buffer& buffer, VkDeviceSize size, int binding);
  /// The first particle of a free range of `count` particles, growing the buffer when none fits;
  /// nothing when the buffer cannot hold them or cannot grow (the old buffer stays).
  std::optional<uint32_t> AllocParticles(uint32_t count) { return passes_.particles.Allocate(*this, count); }
  /// Most particles of one emitter: the particle buffer is bound whole and a dispatch row of
  /// 64-particle groups must stay far below the device's group count limit.
  static constexpr uint64_t kMaxEmitterParticles = 200000;
  /// The material's row in the material table; 0 (the default) for none.
  uint32_t MaterialIndex(const std::shared_ptr<Material>& material);
  /// A slot showing `slot`'s image with nearest filtering; the slot itself when the array is
  /// full, -1 for -1.
  int NearestTextureIndex(int slot);

  // --- render targets ---
  /// Recreates every size-dependent target when either extent changed.
  void EnsureTargets(VkExtent2D output, VkExtent2D render);

  // --- post-processing ---
  /// One full-screen draw into one colour target (already in COLOR_ATTACHMENT_OPTIMAL).
  void PostPass(VkCommandBuffer cmd, VkPipeline pipeline, VkImageView target, VkExtent2D extent, VkDescriptorSet set,
                const void* push, uint32_t pushBytes, bool load);
  /// A post set from the current record's transient pool: binding i samples image i.
  VkDescriptorSet PostInputs(const std::vector<std::pair<VkImageView, VkImageLayout>>& images, bool nearest);
  /// Exposure, bloom and tone mapping of `picture` into the acquired swapchain image.
  void PostProcess(VkCommandBuffer cmd, const vk::Image& picture, const WorldSettings& world, float dt, float sharpen);
  /// One full-screen pass with a pass's own pipeline into `target` (shader-read-only before and
  /// after) with a set of the inputs; `load` keeps the target's contents to blend over them.
  /// False, and nothing recorded, when the frame's pool gives no set.
  bool Pass(VkCommandBuffer cmd, VkPipeline pipeline, const vk::Image& target,
            const std::vector<std::pair<VkImageView, VkImageLayout>>& inputs, bool nearest, const void* push,
            uint32_t pushBytes, bool load = false);

  // --- baked lighting and the grading table (VkBaked.cpp) ---
  /// Loads the world's lightmap and light probes when either path differs from the one last
  /// loaded (every path differs after `StartLevel`), after waiting for the device to be idle, and
  /// points scene bindings 17 and 18 of every set at them or at the black placeholders. Logs
  /// "Baked lighting: %s (%dx%d)" and "Light probes: %s (%dx%dx%d, %.2f m)"; a file that cannot
  /// be read or made an image (beyond the device's image limits) warns and stays unlit until its
  /// path changes. Before the frame's first bind only: the current record's sets are rewritten.
  void LoadBakedLighting(const WorldSettings& world);
  /// The grading strip when the path changed, made an N x N x N RGBA8 volume as the OpenGL
  /// renderer makes it (ColorGradingTable.h); a strip of another shape warns "Colour grading LUT
  /// %s must be a %dx%d strip" and grades nothing. An empty path turns grading off.
  void LoadColorLut(const std::string& path);
  const vk::Image& LightmapImage() const { return baked_.lightmap; }
  const vk::Image& ProbeImage() const { return baked_.probes; }
  const vk::Image& ColorLutImage() const { return baked_.colorLut; }
  /// The grid last loaded; empty after a failure and after `StartLevel`.
  const LightProbeGrid& Probes() const { return baked_.grid; }
  /// The probe fields of the Frame block: origin and spacing, counts and the lit flag (1 when a
  /// probe image is bound, whatever the light_probes setting).
  glm::vec4 ProbeOrigin() const { return glm::vec4(baked_.origin, baked_.spacing); }
  glm::vec4 ProbeDims() const { return glm::vec4(glm::vec3(baked_.counts), baked_.lit); }

  // --- pipelines ---
  VkPipeline CreatePipeline(const std::string& vertex, const std::string& fragment, const PipelineDesc& desc,
                            VkPipelineLayout layout);
  VkPipeline CreateComputePipeline(const std::string& compute, bool glDialect, VkPipelineLayout layout);
  /// A full-screen pass: `fullscreen.vert` (OpenGL dialect) and the fragment shader into one colour attachment.
  VkPipeline CreatePostPipeline(const std::string& fragment, VkFormat format, vk::BlendMode blend, bool glDialect);

  // --- bindless textures and descriptor writes ---
  /// The texture's bindless slot, uploading it on first use; -1 for no texture, no pixels, an
  /// image the device cannot make, a broken precompressed level or a full array.
  int TextureIndex(const std::shared_ptr<Texture>& texture);
  /// Writes exactly one descriptor: images for samplers and storage images, else the whole buffer.
  void WriteDescriptor(VkDescriptorSet set, uint32_t binding, VkDescriptorType type, VkBuffer buffer, VkImageView view,
                       VkSampler sampler, VkImageLayout layout, uint32_t element);
  /// The same into both scene sets of a frame record.
  void WriteFrameDescriptor(FrameData& frame, uint32_t binding, VkDescriptorType type, VkBuffer buffer,
                            VkImageView view, VkSampler sampler, VkImageLayout layout, uint32_t element);
  /// Fragment size 1 x 1 with the shading-rate image deciding (true) or nothing deciding (false);
  /// nothing on a device without shading rates.
  void SetShadingRate(VkCommandBuffer cmd, bool useImage);

  // --- ray tracing: scene upload, path tracer, GI probes (vk/passes) ---
  using RtInputs = vk::RtInputs;
  using RtUploadCounts = vk::RtUploadCounts;
  /// The ray scene's upload for this frame (`vk::RayTracingScene::Upload`).
  bool UploadRayScene(VkCommandBuffer cmd, const Scene& scene) { return passes_.rayTracing.Upload(*this, cmd, scene); }
  /// One path-traced sample per pixel (`vk::PathTracePass::Record`).
  const vk::Image* PathTrace(VkCommandBuffer cmd, const Scene& scene, const Camera& camera, VkExtent2D size,
                             const RtInputs& in) {
    return passes_.pathTrace.Record(*this, passes_.rayTracing, cmd, scene, camera, size, in);
  }
  const RtUploadCounts& RtCounts() const { return passes_.rayTracing.Counts(); }
  const RayScene& Rays() const { return passes_.rayTracing.Rays(); }
  /// Layers of the texture array (0 before the first upload).
  uint32_t RtTextureLayers() const { return passes_.rayTracing.TextureLayers(); }
  const vk::Image& RtTextureArray() const { return passes_.rayTracing.TextureArray(); }
  VkPipeline PathTracePipeline() const { return passes_.pathTrace.Pipeline(); }
  /// The blocks last written: 0 the path tracer's, 1 the GI probes'.
  const vk::RtParams& LastRtParams(int slot) const { return passes_.rayTracing.LastParams(slot); }
  /// The path tracer's images (accumulation RGBA32F, output RGBA16F).
  const vk::Image& PathAccumulationImage() const { return passes_.pathTrace.AccumulationImage(); }
  const vk::Image& PathOutputImage() const { return passes_.pathTrace.OutputImage(); }
  const PathAccumulation& Accumulation() const { return passes_.pathTrace.Accumulation(); }
  const GiProbeLayout& GiLayout() const { return passes_.giProbes.Layout(); }
  const vk::GiCycle& GiProgress() const { return passes_.giProbes.Progress(); }
  int GiProbesPerFrame() const { return passes_.giProbes.ProbesPerFrame(); }
  const vk::Image& GiIrradianceAtlas() const { return passes_.giProbes.IrradianceAtlas(); }
  const vk::Image& GiOffsetImage() const { return passes_.giProbes.OffsetImage(); }
  bool GiActive() const { return passes_.giProbes.Active(); }
  /// Test seams: the largest buffer a storage binding may cover (the device's limit at start)
  /// and a shader name to refuse at `Init` (a compile failure).
  void SetRtBufferLimit(uint64_t bytes) { passes_.rayTracing.SetBufferLimit(bytes); }
  void SetFailingRtShader(const std::string& source) { passes_.rayTracing.SetFailingShader(source); }

  /// The graphics settings: the OpenGL renderer's record, handed over by `UseSettings` before
  /// every frame. Tests set fields directly.
  RenderSettings settings;
  /// Takes the application's settings for the next frames. A float that is not finite takes its
  /// default instead (150 m for the shadow distance, the cascades' own reach), with the warning
  /// "Vulkan: graphics setting %s is not a number; using %g" once until it is finite again.
  void UseSettings(const RenderSettings& from);
  /// TAA is the renderer's one anti-aliasing: MSAA draws without any.
  bool TaaOn() const { return settings.aa == AntiAliasing::Taa; }
  /// Milliseconds the driver spent creating pipelines so far, summed over the threads that made
  /// them at once (start-up figures of the benchmarks).
  std::atomic<double> pipelineMs = 0.0;
  /// The last frame's statistics, GPU pass times, exposure and sky light: the same record the
  /// OpenGL renderer fills, for whoever reads the renderer in use.
  const FrameReport& Report() const { return report_; }

  // Read-only views for tests and the passes that come with later frames.
  const vk::Context* Ctx() const { return ctx_; }
  vk::Context* Ctx() { return ctx_; }
  VkPipeline ShadingRatePipeline() const { return passes_.shadingRates.Pipeline(); }
  VkPipelineLayout ShadingRateLayout() const { return passes_.shadingRates.Layout(); }
  VkDescriptorSetLayout ShadingRateSetLayout() const { return passes_.shadingRates.SetLayout(); }
  size_t TextureCount() const { return bindless_.images.size(); }
  const vk::Image& TextureAt(int slot) const { return bindless_.images[slot]; }
  size_t MaterialCount() const { return materials_.size(); }
  const FrameData& Frame(int slot) const { return frames_[slot]; }
  VkDescriptorSetLayout SceneSetLayout() const { return layouts_.scene; }
  VkPipelineLayout MeshLayout() const { return layouts_.meshPipeline; }
  const std::vector<ParticleFreeRange>& ParticleFreeList() const { return passes_.particles.Allocator().FreeRanges(); }
  uint32_t ParticleCapacity() const { return static_cast<uint32_t>(passes_.particles.Allocator().Capacity()); }
  /// This frame's particle records, curve rows, sort jobs and draw list.
  const ParticleFrame& Particles() const { return passes_.particles.Frame(); }
  /// The sort dispatches recorded this frame, in order.
  const std::vector<ParticleSortStep>& ParticleSortSteps() const { return passes_.particles.SortSteps(); }
  /// Bytes of the shared particle key buffer.
  VkDeviceSize ParticleKeyBytes() const { return passes_.particles.KeyBytes(); }
  /// Runs the level's particle emitters on the GPU (`vk::ParticlePass::Simulate`): records the
  /// simulation and the sort into `cmd` (outside any rendering) and leaves the draw list. Before
  /// any scene set is bound: a growth of the shared particle or key buffer rewrites bindings 12 and
  /// 13 of every scene set after a device-wide idle wait.
  void UpdateParticles(VkCommandBuffer cmd, Scene& scene, const Camera& camera) {
    passes_.particles.Simulate(*this, cmd, scene, camera);
  }
  /// The particle programs (`vk::ParticlePass::Program`).
  VkPipeline ParticlePipeline(int program) const {
    return passes_.particles.Pipeline(static_cast<vk::ParticlePass::Program>(program));
  }
  /// Shared mesh buffers and their used counts (vertices, indices, vec4s).
  const vk::Buffer& VertexBuffer() const { return meshBuffers_.vertices; }
  const vk::Buffer& IndexBuffer() const { return meshBuffers_.indices; }
  const vk::Buffer& MorphBuffer() const { return meshBuffers_.morphs; }
  uint32_t UsedVertices() const { return meshBuffers_.usedVertices; }
  uint32_t UsedIndices() const { return meshBuffers_.usedIndices; }
  uint32_t UsedMorphs() const { return meshBuffers_.usedMorphs; }
  /// The shared cluster list of the meshes drawn as virtual geometry since the level started.
  const std::vector<Cluster>& ClusterList() const { return passes_.virtualGeometry.Jobs().Clusters(); }
  const VirtualGeometryJobs& ClusterJobs() const { return passes_.virtualGeometry.Jobs(); }
  /// Compute dispatches of this frame's virtual-geometry culling.
  uint32_t ClusterDispatches() const { return passes_.virtualGeometry.Dispatches(); }
  const vk::VirtualGeometryPass& VirtualGeometry() const { return passes_.virtualGeometry; }
  /// The light cluster lists (the camera's after a frame) and the depth range they divide.
  const vk::LightClusterPass& LightClusters() const { return passes_.lightClusters; }
  const ClusterDepths& LightClusterDepths() const { return frame_.clusterDepths; }
  /// This frame's gathered items (shared with the OpenGL renderer; their virtual-geometry
  /// instances among them), their visibility bits (`Culling`) and the shared draw lists.
  const GatheredFrame& Gathered() const { return frame_.gather.Frame(); }
  const std::vector<uint32_t>& Visibility() const { return frame_.culling.Flags(); }
  const DrawLists& Lists() const { return frame_.lists; }
  /// The camera's opaque list and its transparent items, farthest first.
  const DrawList& OpaqueList() const { return frame_.opaqueList; }
  const std::vector<uint32_t>& TransparentOrder() const { return packing_.transparent; }
  const std::vector<MorphDraw>& MorphDraws() const { return packing_.morphDraws; }
  /// This frame's object matrices and last frame's: the gathered items' rows, then the sprites'.
  const std::vector<glm::mat4>& ObjectMatrices() const { return packing_.objectMatrices; }
  const std::vector<glm::mat4>& PreviousObjectMatrices() const { return packing_.previousObjectMatrices; }
  const std::vector<SpriteDraw>& Sprites() const { return packing_.sprites.Sprites(); }
  const std::vector<vk::LightRecord>& LightList() const { return frame_.lightRecords; }
  const std::vector<vk::MaterialRecord>& MaterialTable() const { return packing_.materialTable; }
  /// The mirror of this frame (shared with the OpenGL renderer; nothing chosen without ssr).
  const MirrorChoice& Mirror() const { return frame_.mirror; }
  const FrameSun& Sun() const { return frame_.lights.sun; }
  /// This frame's sun cascades (not valid without sun shadows) and whether they are sampled.
  const vk::SunCascadePlan& Cascades() const { return passes_.shadow.Cascades(); }
  bool SunShadowsOn() const { return passes_.shadow.SunShadowsOn(); }
  /// The lamp slot cache and tile records, and this frame's planned tiles.
  const ShadowAtlas& LampShadows() const { return passes_.shadow.LampShadows(); }
  const std::vector<ShadowTile>& LampTiles() const { return passes_.shadow.LampTiles(); }
  const vk::ShadowPass& Shadows() const { return passes_.shadow; }
  /// The motion history of an entity gathered this level; null for one never gathered.
  const MotionHistory* History(Entity e) const;
  /// The CPU half of a frame's draw items without recording anything (benchmarks).
  void BuildDrawItemsForBenchmarks(const Scene& scene, const Camera& camera);
  /// Draws recorded into the current frame, by kind (tests count them).
  using PassCounts = vk::PassCounts;
  const PassCounts& Counts() const { return frame_.counts; }
  /// The faces a list's draws cull: the camera's back faces, none (shadow maps), the front faces
  /// (the mirror's view, whose reflection turns the winding round).
  enum class CullFaces { kBack, kNone, kFront };
  /// Records one of this frame's shared draw lists with view number `view` (0 camera, 1-4 sun
  /// cascades, 5 + tile a lamp tile), inside an open rendering with the mesh state bound: its
  /// deforming items part by part, then its runs of instances. A depth-only pass gives its
  /// `depth` pipelines: each draw binds the one its material needs. The lit pass gives its
  /// runs' `litRuns`: each run binds the one its material needs (noted in it), the items keep
  /// the pipeline bound before.
  void RecordList(VkCommandBuffer cmd, const DrawList& list, uint32_t view, CullFaces faces,
                  const vk::DepthPipelines* depth = nullptr, vk::LitRunPipelines* litRuns = nullptr);
  const vk::DepthPrepass& Prepass() const { return passes_.depthPrepass; }
  const vk::OpaquePass& Opaque() const { return passes_.opaque; }
  /// The same, for a test to switch its variants (`vk::OpaquePass::UseVariants`).
  vk::OpaquePass& Opaque() { return passes_.opaque; }
  /// Waits for the mesh pipelines of `set` (see `Passes::SceneSetReady`).
  bool SceneSetReady(vk::SceneTargetSet set) { return passes_.SceneSetReady(*this, set, true); }
  const vk::TransparentPass& Transparent() const { return passes_.transparent; }
  VkExtent2D RenderSize() const { return targets_.renderSize; }
  const vk::Image& LitColor() const { return targets_.litColor; }
  const vk::ReflectionPass& Reflections() const { return passes_.reflection; }
  const vk::AmbientOcclusionPass& AmbientOcclusion() const { return passes_.ambientOcclusion; }
  const vk::FogPass& Fog() const { return passes_.fog; }
  const vk::TaaPass& Taa() const { return passes_.taa; }
  const vk::MotionBlurPass& MotionBlur() const { return passes_.motionBlur; }
  const vk::DepthOfFieldPass& DepthOfField() const { return passes_.depthOfField; }
  const vk::ExposurePass& AutoExposure() const { return passes_.exposure; }
  const vk::BloomPass& Bloom() const { return passes_.bloom; }
  const vk::TonemapPass& Tonemap() const { return passes_.tonemap; }
  /// The depth copy for contact shadows was made this frame.
  bool ContactShadowsOn() const { return frame_.contactShadowsRan; }
  const std::string& EnvironmentKey() const { return passes_.environment.Key(); }
  const std::array<float, 27>& SkySh() const { return passes_.environment.Sh(); }
  float IblStrength() const { return passes_.sky.IblStrength(); }
  const vk::SkyPass& Sky() const { return passes_.sky; }

 private:
  bool CreateSetLayouts();
  void CreatePipelineLayouts();
  void CreateFixedImages();
  /// The fixed images, the passes whose buffers the scene sets name, the frames' records and
  /// the default material: everything of the set-up but the passes' pipelines.
  bool CreateFrameResources();
  bool CreateFrameData(FrameData& frame);
  void DestroyFrameData(FrameData& frame);

  // Scene buffers (VkSceneBuffers.cpp).
  void GrowMeshBuffer(vk::Buffer& buffer, VkDeviceSize used, VkDeviceSize needed, VkBufferUsageFlags usage);
  /// A storage binding of every scene set: the current record's now, the other's at its next
  /// frame (now, outside a frame).
  void WriteSceneBufferEverywhere(uint32_t binding, VkBuffer buffer);
  void ApplyPendingWrites(FrameData& frame);
  /// How a warning names a mesh: the entity being drawn when it is known, else the mesh's id.
  std::string MeshLabel(const Mesh& mesh) const;
  FrameData& Current() { return frames_[ctx_->currentSlot]; }

  // Targets (VkTargets.cpp).
  void DestroyTargets();

  // The frame's CPU side (VkDrawItems.cpp): the shared gather, culling and lists, and what
  // Vulkan packs from them.
  void BuildLightList(const Scene& scene);
  void BuildDrawItems(const Scene& scene, const Camera& camera);
  /// The Vulkan records of the gathered items: each batch's place in the shared buffers, the
  /// parts of deforming and transparent items, joints and shape keys.
  void PackItems(const Scene& scene);
  int MaxJoint(const Mesh& mesh);
  void BuildSprites(const Scene& scene, const Camera& camera);
  void BuildMaterialTable();
  void UploadLists();

  /// The culled clusters of a view set (`vk::VirtualGeometryPass::DrawRuns`).
  void DrawClusterRuns(VkCommandBuffer cmd, int set, uint32_t view, bool shadow,
                       const vk::DepthPipelines* depth = nullptr) {
    passes_.virtualGeometry.DrawRuns(*this, cmd, set, view, shadow, depth);
  }

  // The main pass: sky, opaque, transparent and sprites (VkMainPass.cpp).
  void MainPass(VkCommandBuffer cmd);
  void CopySceneColor(VkCommandBuffer cmd);
  /// Storage binding `binding` of all four scene sets, now: only while no frame uses them.
  void WriteSceneBufferNow(uint32_t binding, VkBuffer buffer);
  void FillFrameBlocks(const Camera& camera, const WorldSettings& world);

  // Screen-space effects (VkEffects.cpp).
  /// The pre-pass depth into the contact-shadow texture (slot 4); the camera's Frame block
  /// turns contact shadows on.
  void CopyDepthForContactShadows(VkCommandBuffer cmd);

  // The frame's steps around its passes (VkRender.cpp).
  /// The record, the render size and its targets, baked lighting, the frame's switches, the
  /// slot's read-backs, the camera matrices and jitter.
  void StartFrame(const Camera& camera, const WorldSettings& world);
  /// Width over height of the render size.
  float Aspect() const;
  /// The sun of the sky, the environment map and the sky's light.
  void DrawSkyLight(VkCommandBuffer cmd, const WorldSettings& world);
  /// The sun and sky as the ray-traced passes read them.
  vk::RtInputs RayInputs() const;
  /// A path-traced picture through the post chain in place of the rest; false when the path
  /// tracer gave none and the frame is rasterised.
  bool PathTracedFrame(VkCommandBuffer cmd, const Scene& scene, const Camera& camera, float dt);
  /// The opaque items in view, then (with ambient occlusion on) the depth pre-pass, the
  /// occlusion and the depth copy for contact shadows.
  void DepthAndAmbientOcclusion(VkCommandBuffer cmd);
  /// The particle pass over read-only depth; the scene targets end readable.
  void ParticlesOverScene(VkCommandBuffer cmd, const Camera& camera);
  /// The effects over the lit picture with their timestamps; the picture the chain ends with.
  const vk::Image& ScreenEffects(VkCommandBuffer cmd, const Camera& camera, const WorldSettings& world, float dt);
  /// The host writes flushed, what carries over to the next frame, the report.
  void EndFrame();
  void FinishReport();

  // Baked lighting (VkBaked.cpp).
  void LoadLightmap(const std::string& path);
  void LoadProbes(const std::string& path);
  void DestroyBakedImages();

  vk::Context* ctx_ = nullptr;
  FrameReport report_;
  uint64_t shadowFrame_ = 0;
  uint64_t particleFrame_ = 0;
  FrameData frames_[2];

  vk::DescriptorLayouts layouts_;
  VkDescriptorPool scenePool_ = VK_NULL_HANDLE;

  vk::Samplers samplers_;

  // Shared buffers of the scene.
  vk::MeshBuffers meshBuffers_;
  // The passes (vk/passes/Passes.h, in frame order) reach the renderer's device state and the
  // frame's lists.
  friend class vk::VirtualGeometryPass;
  friend class vk::EnvironmentPass;
  friend class vk::ShadingRatePass;
  friend class vk::ParticlePass;
  friend class vk::ShadowPass;
  friend class vk::DepthPrepass;
  friend class vk::OpaquePass;
  friend class vk::TransparentPass;
  friend class vk::MirrorPass;
  friend class vk::RayTracingScene;
  friend class vk::PathTracePass;
  friend class vk::GiProbePass;
  friend class vk::LightClusterPass;
  vk::Passes passes_;
  // The CPU side of this frame: the frame core's results, the view and the lists.
  vk::FrameState frame_;
  using View = vk::FrameState::View;

  // Bindless textures and materials.
  vk::BindlessTextures bindless_;
  std::vector<std::shared_ptr<Material>> materials_;
  std::unordered_map<const Material*, uint32_t, vk::AddressHash> materialIndex_;
  std::shared_ptr<Mesh> quad_;

  // Size-dependent targets.
  using Targets = vk::SceneTargets;
  Targets targets_;

  // Last frame's camera, for motion vectors and reprojection.
  struct PreviousView {
    glm::mat4 viewProj{1.0f};
    bool valid = false;  // false before the first frame of a level
  };
  PreviousView previous_;

  /// The frame's packed draws (VkDrawItems.cpp).
  vk::DrawPacking packing_;
  using PartDraw = vk::DrawPacking::PartDraw;
  /// One part of item `item` (its object row), drawn alone.
  void RecordPart(VkCommandBuffer cmd, uint32_t item, const PartDraw& part, uint32_t view, CullFaces faces);
  void WarnOnce(const Scene& scene, Entity e, const char* what);
  uint32_t settingsWarned_ = 0;  // one bit per float setting warned about, until it is finite again

  // The level's baked light and grading table.
  vk::BakedLighting baked_;
};

/// Clears the acquired swapchain image and leaves it in COLOR_ATTACHMENT_OPTIMAL, as
/// `vk::Context::EndFrame` expects it.
void ClearCurrentImage(vk::Context& ctx, const float rgba[4]);

namespace vk {
/// Records the mip chain of a one-layer colour image from mip 0 (in `oldLayout`, last touched
/// by srcStage / srcAccess); mips 1 and up must be in TRANSFER_DST_OPTIMAL. Every mip ends
/// SHADER_READ_ONLY_OPTIMAL.
void GenerateMips(VkCommandBuffer cmd, VkImage image, uint32_t width, uint32_t height, uint32_t mips,
                  VkImageLayout oldLayout, VkPipelineStageFlags2 srcStage, VkAccessFlags2 srcAccess);
}  // namespace vk

/// Viewport (depth 0..1) and scissor of a rectangle; flipped, the viewport starts at the bottom
/// edge with a negative height, so OpenGL-style clip space comes out upright.
void SetViewportAndScissor(VkCommandBuffer cmd, VkRect2D rect, bool flip);

namespace vk {
/// A one-mip, one-layer colour image from shader-read-only to colour-attachment layout (sampled
/// reads before, attachment reads and writes after), and back.
void ToColorAttachment(VkCommandBuffer cmd, VkImage image);
void ToShaderRead(VkCommandBuffer cmd, VkImage image);
/// Opens a depth-only rendering over the whole extent, cleared to 1 or loaded, stored.
void BeginDepthRendering(VkCommandBuffer cmd, VkImageView view, VkExtent2D extent, bool clear);
/// True for an exposure read back from the GPU that may be used: finite and above 0.
bool UsableExposure(float value);
}  // namespace vk

}  // namespace qv
