#pragma once
// The OpenGL 4.5 scene renderer. `Application` holds one by value: constructed with it (no GL
// call), initialised only when OpenGL draws, reset at every level start, and shut down while the
// context still exists (the destructor makes no GL call).
//
// `Render` draws one frame as a list of passes, each in its own file:
//   FrameLights.cpp   the sun and the sky inputs of the frame
//   Gather.cpp        entities -> draw items, LOD choice, motion history, instanced batches
//   DrawLists.cpp     visibility, draw lists, frame data upload, multi-draw indirect
//   OpaquePass.cpp    sky background and lit opaque surfaces into the scene target
//   PostProcess.cpp   the scene colour to the output framebuffer
// with SurfaceShading.cpp (the lit program's per-draw uniforms) and RenderTargets.cpp.
//
// Main thread only; Gather and the visibility job fan out to the worker pool.
#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <memory>
#include <unordered_map>
#include <vector>

#include <glm/mat4x4.hpp>
#include <glm/vec2.hpp>
#include <glm/vec3.hpp>

#include "render/DrawItems.h"
#include "render/Environment.h"
#include "render/FrameMath.h"
#include "render/GpuTimer.h"
#include "render/RenderSettings.h"
#include "render/RenderStats.h"

#include "render/RenderSettings.h"

namespace qv {

class Material;
class Mesh;
class Scene;
class Shader;
class Texture;
struct Camera;
struct RendererTestAccess;

class Renderer {
 public:
  /// Program slots of `Init`.
  enum Program : int {
    kLit = 0, kLitArea, kDepthShadow, kSky, kTonemap, kSsao, kBlur, kBloomDown, kBloomUp, kParticle,
    kTaa, kSsrTrace, kSsrComposite, kSsrBlur, kVolumetric, kVolumetricApply, kLuminance, kAdapt,
    kMotionBlur, kFocus, kDof, kDofComposite, kParticleSim, kParticleKeys, kParticleSort, kProgramCount
  };
  /// Frames between sweeps of stale motion-history slots.
  static constexpr uint64_t kHistorySweepFrames = 120;
  /// Entries per parallel gather chunk, items per visibility chunk.
  static constexpr size_t kGatherGrain = 256;
  static constexpr size_t kCullGrain = 512;
  static constexpr int kMaxJoints = 128;
  static constexpr int kMaxMorphTargets = 8;

  /// One list of a view: ranges of the frame's shared run and individual-item arrays.
  struct DrawList {
    uint64_t firstRun = 0, endRun = 0;
    uint64_t firstItem = 0, endItem = 0;
  };

  Renderer();
  ~Renderer();
  Renderer(const Renderer&) = delete;
  Renderer& operator=(const Renderer&) = delete;

  /// Every program and fixed GPU object; needs a current GL 4.5 context. False as soon as a
  /// program fails (the shader library has logged why); what was made stays until Shutdown.
  bool Init();
  /// Draws one frame of the scene from the camera into settings.output_framebuffer.
  void Render(const Scene& scene, const Camera& camera, glm::ivec2 outputSize, float dt);
  /// Builds the size-dependent targets unless sizes and anti-aliasing mode are unchanged.
  void EnsureTargets(glm::ivec2 outputSize, glm::ivec2 internalSize);
  void DestroyTargets();
  /// Drops everything cached for the previous level (level start, shadow resolution change).
  void ResetLevel();
  /// Drops the mesh-derived caches only (streaming changed the scene).
  void ResetMeshCaches();
  /// Releases every GL object; the context must be current.
  void Shutdown();

  /// The override when installed; 1 without auto exposure; else the adapted exposure.
  float Exposure() const;
  /// Ambient irradiance from the sky in a direction, times the sky-light intensity.
  glm::vec3 AmbientAt(glm::vec3 direction) const;

  /// The active renderer's numbers (through the redirects under Vulkan).
  const RenderStats& Stats() const { return statsRedirect ? *statsRedirect : stats_; }
  const std::vector<GpuPassTime>& PassTimes() const { return passTimesRedirect ? *passTimesRedirect : timer_.Results(); }
  glm::ivec2 InternalSize() const { return internalSize_; }
  glm::ivec2 OutputSize() const { return outputSize_; }
  uint64_t FrameCounter() const { return frameCounter_; }

  /// The graphics options, read every frame; the menus, settings.json, the overrides, VR play and
  /// scripts change it in place.
  RenderSettings settings;
  /// Sets the preset's values (custom changes nothing).
  void ApplyPreset(QualityPreset preset) { qv::ApplyPreset(settings, preset); }
  /// The preset the settings equal, else custom.
  QualityPreset CurrentPreset() const { return qv::CurrentPreset(settings); }

  /// Set by the application while the Vulkan renderer draws.
  const RenderStats* statsRedirect = nullptr;
  const std::vector<GpuPassTime>* passTimesRedirect = nullptr;
  std::function<float()> exposureOverride;
  std::function<glm::vec3(glm::vec3)> ambientOverride;

 private:
  friend struct RendererTestAccess;

  /// Values of one frame shared by its passes.
  struct FrameView {
    glm::ivec2 output{0}, internal{0};
    bool taa = false, msaa = false, upscale = false;
    glm::vec2 jitter{0.0f};
    glm::mat4 projection{1.0f}, jitteredProjection{1.0f}, view{1.0f};
    glm::mat4 viewProj{1.0f};          // unjittered
    glm::mat4 jitteredViewProj{1.0f};
    glm::mat4 previousViewProj{1.0f};
    FrustumPlaneSet planes{};
    glm::vec3 cameraPosition{0.0f}, cameraForward{0.0f, 0.0f, -1.0f};
    bool orthographic = false;
    float nearPlane = 0.05f, farPlane = 1000.0f;
  };
  /// The first sun of the frame and the sky values derived with it.
  struct FrameSun {
    bool present = false;
    glm::vec3 direction{0.0f, -1.0f, 0.0f};  // the way the light travels
    glm::vec3 color{0.0f};                   // colour x intensity
    float angle = 0.0f;
    bool castsShadows = false;
  };
  /// Everything a per-object setter needs besides the program.
  struct PassContext {
    const Scene* scene = nullptr;
    std::vector<glm::mat4> joints;  // scratch
  };
  struct JointHistory {
    uint64_t stamp = 0;
    std::vector<glm::mat4> current;
    std::vector<glm::mat4> previous;
  };
  struct BatchSlot {
    const Mesh* mesh = nullptr;
    const Material* material = nullptr;
    uint32_t batchPlusOne = 0;  // 0 = empty
  };
  struct GatherEntry {
    Entity entity;
    const WorldTransform* world;
    const MeshRenderer* renderer;
  };

  // Frame steps (RenderFrame.cpp and the pass files).
  void BeginFrameView(const Camera& camera, const InternalResolution& resolution, glm::ivec2 output);
  void GatherFrameLights(const Scene& scene);
  void Gather(const Scene& scene, const Camera& camera);
  void GatherJob(const Scene& scene, const Camera& camera, size_t begin, size_t end);
  BatchSlot& FindBatch(const Mesh* mesh, const Material* material);
  void CullItems(size_t begin, size_t end, std::atomic<uint32_t>& culled);
  DrawList BuildDrawLists(const std::function<bool(const DrawItem&)>& accepts);
  void UploadFrameData();
  void Draw(Shader& shader, const DrawList& list, bool withMaterials, bool cullBackFaces, int vgSet,
            bool skipAlphaMaskedVg);
  void OpaquePass(const Scene& scene);
  void PostProcess(uint32_t colorTexture, glm::ivec2 outputSize, const Scene& scene, float dt, float sharpen);

  // Surface shading (SurfaceShading.cpp).
  void SetFrameUniforms(Shader& shader, const Scene& scene);
  glm::mat4 SetObjectUniforms(PassContext& context, Shader& shader, Entity entity, const glm::mat4& model,
                              const glm::mat4& previousModel);
  void SetMorphUniforms(PassContext& context, Shader& shader, Entity entity, const Mesh& mesh);
  void SetMaterial(Shader& shader, const Material& material);
  void SetProbeUniforms(Shader& shader);

  bool ProgramsLinked() const;

  // 1. settings (public above); 2. the sun shadow resolution the texture was built with.
  int builtShadowResolution_ = 0;
  // 3. programs.
  std::array<std::unique_ptr<Shader>, kProgramCount> programs_;
  // Programs of the later passes' own objects: light clusters, virtual-geometry culling and
  // variable-rate shading (only with shading-rate images).
  std::unique_ptr<Shader> clusterProgram_, vgCullProgram_, vrsProgram_;
  // 4-6. corner quad, unit quad mesh, samplers (trilinear clamp, nearest clamp).
  uint32_t cornerVao_ = 0, cornerVbo_ = 0;
  std::shared_ptr<Mesh> unitQuad_;
  std::array<uint32_t, 2> samplers_{};
  // 8. joint history per skinned entity.
  std::unordered_map<uint32_t, JointHistory> jointHistory_;
  // 9. frame buffers: previous joints (binding 10), models (5), previous models (9), instance
  // ids (attribute 6), indirect commands.
  uint32_t prevJointBuffer_ = 0, modelBuffer_ = 0, prevModelBuffer_ = 0, instanceBuffer_ = 0, indirectBuffer_ = 0;
  // 12-13. pass timer, scratch storage buffer.
  GpuTimer timer_;
  uint32_t scratchBuffer_ = 0;
  // 16. the sky's map and harmonics.
  Environment environment_;
  // 17-18. default textures and the empty vertex array.
  std::shared_ptr<Texture> whiteSrgb_, whiteLinear_, flatNormal_, black_;
  uint32_t emptyVao_ = 0;
  // 19. shadow objects.
  uint32_t sunShadowFbo_ = 0, sunShadowTexture_ = 0, atlasFbo_ = 0, atlasTexture_ = 0, shadowMatrixBuffer_ = 0;
  uint32_t depthSampler_ = 0;
  std::array<uint32_t, 3> shadowQueries_{};

  // 21. gather state.
  std::vector<GatherEntry> entries_;
  std::vector<DrawItem> entryItems_;
  std::vector<glm::mat4> entryPrevModels_;
  std::vector<uint8_t> entryChanged_;
  std::vector<MotionHistory> motionHistory_;
  std::array<std::vector<DrawSignature>, 2> signatures_;  // [0] this frame, [1] the previous one
  std::vector<DrawItem> items_;
  std::vector<glm::mat4> modelMatrices_, prevModelMatrices_;
  std::vector<uint32_t> deformingItems_;
  std::vector<DrawBatch> batches_;
  std::vector<std::pair<uint32_t, uint32_t>> itemBatchPairs_;
  std::vector<uint32_t> batchSortedItems_;
  std::vector<uint32_t> batchOrder_;
  std::vector<VgInstance> vgInstances_;
  std::vector<BatchSlot> batchTable_;
  uint32_t changedFirst_ = 0, changedEnd_ = 0;
  bool unchanged_ = false;
  std::atomic<uint32_t> staticCounter_{0};
  float lodFactor_ = 2.0f;
  // Frame upload state: shared draw-list arrays and the lists of this frame.
  std::vector<DrawRun> runs_;
  std::vector<DrawElementsIndirectCommand> commands_;
  std::vector<uint32_t> instanceItems_;
  std::vector<uint32_t> individualItems_;
  DrawList opaqueList_, depthList_;
  std::array<DrawList, 4> cascadeLists_{};
  size_t uploadedItems_ = 0;

  // 22. frame counter.
  uint64_t frameCounter_ = 0;
  // 24. render targets (RenderTargets.cpp).
  struct Targets {
    uint32_t msaaFbo = 0, msaaColor = 0, msaaDepth = 0, resolveFbo = 0, resolveColor = 0;
    uint32_t sceneFbo = 0, sceneDepth = 0;
    std::array<uint32_t, 4> sceneColor{};
    std::array<uint32_t, 2> halfFbo{}, halfColor{};
    uint32_t internalFbo = 0, internalColor = 0;
    std::array<uint32_t, 2> historyFbo{}, historyColor{};
    uint32_t depthFbo = 0, depthTexture = 0;
    uint32_t fogFbo = 0, fogColor = 0;
    uint32_t mirrorFbo = 0, mirrorColor = 0, mirrorDepth = 0;
    uint32_t transmissionFbo = 0, transmissionColor = 0;
    uint32_t halfOutputFbo = 0, halfOutputColor = 0;
    std::array<uint32_t, 2> postFbo{}, postColor{};
    uint32_t aoFbo = 0, aoColor = 0, aoBlurFbo = 0, aoBlurColor = 0;
    std::vector<uint32_t> bloomFbo, bloomColor;
    std::vector<glm::ivec2> bloomSize;
  } targets_;
  // 25-26. baked lighting names; the frame's sky-light intensity.
  std::string lightmapName_ = "?", probeName_ = "?", gradingName_ = "?";
  float skyIntensity_ = 1.0f;
  float iblIntensity_ = 1.0f;
  // 27. lit-pass flags read by SetMaterial.
  bool litPass_ = false;
  // 28. fixed post targets: luminance, exposure and focus.
  uint32_t luminanceFbo_ = 0, luminanceTexture_ = 0;
  std::array<uint32_t, 2> exposureFbo_{}, exposureTexture_{};
  std::array<uint32_t, 2> focusFbo_{}, focusTexture_{};
  int exposureIndex_ = 0, focusIndex_ = 0;
  bool focusValid_ = false;
  int autoExposureFrames_ = 0;
  bool autoExposure_ = false;
  // 29. history.
  bool historyValid_ = false;
  bool lastOrthographic_ = false;
  int targetsAa_ = -1;
  glm::mat4 storedViewProj_{1.0f};
  // 31. sizes of the current targets.
  glm::ivec2 internalSize_{0}, outputSize_{0};
  // 32. statistics.
  RenderStats stats_;

  FrameView frame_;
  FrameSun sun_;
  PassContext passContext_;
  std::shared_ptr<Material> defaultMaterial_;
  bool initialised_ = false;
};

}  // namespace qv
