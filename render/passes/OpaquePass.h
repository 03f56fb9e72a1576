#pragma once
// Sky background and lit opaque surfaces.
//
// Reads: the opaque draw list (through SceneDraw), the frame view, the frame's sun and sky
// intensities, the light clusters, the shadow maps with their uniforms (ShadowPass), the sky's
// map and harmonics (Environment), the level's fog, the ambient occlusion, and the depth pre-pass
// depth that contact shadows sample.
// Writes: the scene target (the MSAA target with MSAA): the sky (SkyPass) then lit colour in
// attachment 0, the three other surface outputs in attachments 1-3 (written only when
// screen-space reflections read them), depth.
//
// Owns the lit program (pbr.vert / pbr.frag) and its variant with area lights, which takes the
// lit program's place for the frames whose light list has an area light; and the variants of
// either that the opaque list's instanced runs draw with (kLitNoTangent ...), each made on its
// first use. Main thread, GL context current.
#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include <glm/vec2.hpp>

#include "render/SceneDraw.h"
#include "render/frame/DrawLists.h"
#include "render/frame/RenderStats.h"

namespace qv {

class BakedLighting;
class Environment;
class Material;
class SkyPass;
class Texture;
struct SkyView;
class LightClusters;
class Scene;
class SceneDraw;
class Shader;
class ShadowPass;
struct CascadeSet;
struct FrameLights;
struct FrameView;
struct RenderSettings;

struct OpaquePassInputs {
  const Scene& scene;
  const FrameView& view;
  const FrameLights& lights;
  const Environment& environment;
  const LightClusters& clusters;
  const ShadowPass& shadows;
  const CascadeSet& cascades;
  /// The cascade resolution the sun map was drawn at.
  int shadowResolution = 2048;
  const RenderSettings& settings;
  DrawList list;
  SceneDraw& draw;
  RenderStats& stats;
  SkyPass& sky;
  const SkyView& skyView;
  /// The blurred ambient occlusion (unit 7) when ssao is on, else 0.
  uint32_t ambientOcclusion = 0;
  /// Volumetric fog draws the fog this frame: the lit pass adds none of its own.
  bool volumetricFog = false;
  /// Screen-space reflections read attachments 1 and 2.
  bool reflections = false;
  /// The level's lightmap (unit 10) and light probes (unit 11); none when null.
  const BakedLighting* baked = nullptr;
};

struct OpaquePassTargets {
  uint32_t framebuffer = 0;
  /// The MSAA target has its colour attachment 0 only.
  bool multisampled = false;
  /// Sampled on unit 14 by contact shadows.
  uint32_t screenDepth = 0;
};

/// The mirror's picture and the materials that show it; empty without a mirror.
struct MirrorImage {
  uint32_t texture = 0;
  const std::vector<const Material*>* materials = nullptr;
};

/// The draw buffers of the scene target for opaque surfaces: all four when screen-space
/// reflections read them, else colour and normal + motion only. Does nothing under MSAA.
void SelectSceneDrawBuffers(bool multisampled, bool reflections);

class OpaquePass : private LitVariantSource {
 public:
  OpaquePass();
  ~OpaquePass();
  OpaquePass(const OpaquePass&) = delete;
  OpaquePass& operator=(const OpaquePass&) = delete;

  /// Links the lit programs; false when one fails (logged by the shader library).
  bool Init();
  /// The lit program (the area-light variant while a frame with area lights is drawn).
  Shader& Lit() { return *lit_; }
  /// No target of its own.
  void Resize(glm::ivec2 /*output*/, glm::ivec2 /*internal*/) {}
  /// Binds and clears the scene target, draws the sky and sets the lit program's frame uniforms;
  /// the mirror, opaque and transparent passes then draw with `Lit()` until End.
  void Begin(const OpaquePassInputs& in, const OpaquePassTargets& out);
  /// The opaque list into the scene target (bound with its draw buffers).
  void DrawOpaque(const OpaquePassInputs& in, const MirrorImage& mirror);
  /// The drawing style of this frame's lit passes (contact shadows, the screen depth).
  const SceneDrawStyle& Style() const { return style_; }
  /// Whether the opaque draws switch shading-rate images per material (on only while the frame
  /// applies them to the opaque pass).
  void SetShadingRates(bool on) { style_.shadingRates = on; }
  /// Links the lit program's variant leaving out `omissions` (kLitNoTangent ...); false after
  /// the shader library logged why.
  static bool LinkVariant(Shader& program, uint32_t omissions);
  /// Whether the instanced runs draw with the lit program's variants (on unless a test compares
  /// them with the full program).
  void UseVariants(bool on) { useVariants_ = on; }
  /// The variants the last DrawOpaque drew with: bit `omissions` (kLitNoTangent ...) for each.
  uint32_t VariantsDrawn() const { return variantsDrawn_; }
  /// Puts the plain lit program back in its slot.
  void End();
  void Shutdown();

 private:
  void SetFrameUniforms(const OpaquePassInputs& in);
  static bool ContactShadows(const OpaquePassInputs& in);
  Shader* UseVariant(uint32_t omissions) override;

  struct Variant {
    std::unique_ptr<Shader> program;
    bool failed = false;
    // The DrawOpaque call whose uniforms it holds.
    uint64_t draw = 0;
  };

  std::unique_ptr<Shader> lit_;
  std::unique_ptr<Shader> litArea_;
  // By omissions.
  std::array<Variant, kLitOmissionCount> variants_;
  uint64_t draws_ = 0;
  bool useVariants_ = true;
  uint32_t variantsDrawn_ = 0;
  std::shared_ptr<Texture> white_;
  SceneDrawStyle style_;
  bool swapped_ = false;
};

}  // namespace qv
