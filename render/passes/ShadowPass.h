#pragma once
// Shadow maps: the sun's four cascades in one depth texture (a 2 x 2 grid of
// shadow_resolution-square cascades) and the local lights' atlas of 64 tiles of 512, 8 to a row,
// 4096 wide and only as many rows high (1, 2, 4 or 8) as the highest tile drawn so far needs.
//
// Reads: the cascade lists and the shadow jobs of the frame (through SceneDraw), the cascade
// matrices, the 64 tile matrices. Writes: the sun texture (cleared whole when the level has a sun
// whose cascades are not drawn; each redrawn cascade cleared under a scissor first, the others
// kept), the drawn tiles of the atlas (each cleared under a scissor first), the tile matrices at storage binding 3;
// `shadow_redraws`, `shadow_faces`, `shadow_ms`. Its own GPU time is measured with three time-elapsed queries read
// three frames later. `BindForLighting` hands the lit passes the maps and their uniforms.
//
// Owns the depth program (shadow.vert / shadow.frag). Main thread, GL context current.
#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include <glm/mat4x4.hpp>

#include "render/frame/DrawLists.h"
#include "render/frame/RenderStats.h"
#include "render/frame/ShadowAtlas.h"

namespace qv {

class Scene;
class SceneDraw;
class Shader;
struct CascadeSet;

struct ShadowPassInputs {
  const Scene& scene;
  bool hasSun = false;
  /// The cascade lists exist (a sun that casts shadows, shadows and sun shadows on).
  bool drawCascades = false;
  /// The cascades drawn again this frame; the others keep their maps from an earlier frame.
  std::array<bool, 4> redrawCascades{true, true, true, true};
  const CascadeSet& cascades;
  const std::array<DrawList, 4>& cascadeLists;
  const std::vector<ShadowJob>& jobs;
  const std::array<glm::mat4, ShadowAtlas::kTiles>& tileMatrices;
  uint32_t tilesInUse = 0;
  /// Texels of one cascade (ShadowResolutionInUse).
  int resolution = 2048;
  uint64_t frameCounter = 0;
  SceneDraw& draw;
  RenderStats& stats;
};

/// What the lit passes sample: set by BindForLighting.
struct ShadowLighting {
  const CascadeSet& cascades;
  int resolution = 2048;
  float sunAngle = 0.0f;  // radians
  bool fastShadows = false;
};

class ShadowPass {
 public:
  static constexpr uint32_t kMatrixBinding = 3;
  static constexpr int kSunUnit = 5, kSunRawUnit = 13, kAtlasUnit = 8, kAtlasRawUnit = 12;

  ShadowPass();
  ~ShadowPass();
  ShadowPass(const ShadowPass&) = delete;
  ShadowPass& operator=(const ShadowPass&) = delete;

  /// Links the depth program and makes the unshadowed texel, the sampler, the queries and the
  /// matrix buffer; false when the program fails (logged by the shader library). The sun map and
  /// the atlas wait for the first frame that draws into them.
  bool Init();
  /// Draws the frame's shadows; `atlas` records every tile drawn.
  void Execute(const ShadowPassInputs& in, ShadowAtlas& atlas);
  /// Sets the cascade and tile uniforms on the program in use and binds the maps to units 5, 13,
  /// 8 and 12 and the tile matrices to storage binding 3.
  void BindForLighting(Shader& shader, const ShadowLighting& lighting) const;
  /// Gives units 12 and 13 back to their textures' own sampling state (after the lit passes).
  static void UnbindRawSamplers();
  void Shutdown();

  /// The cascade resolution the sun texture was made for (0 while there is none: before the first
  /// frame that draws cascades and in frames without them).
  int SunResolution() const { return sunResolution_; }
  /// True when the sun texture holds cascades of that resolution from an earlier frame: it
  /// exists, was made for that resolution and was not cleared whole since.
  bool HoldsSunCascades(int resolution) const { return sunTexture_ && sunResolution_ == resolution && sunDrawn_; }
  uint32_t SunTexture() const { return sunTexture_; }
  uint32_t AtlasTexture() const { return atlasTexture_; }
  /// Rows of tiles the atlas texture holds (0 without one).
  int AtlasRows() const { return atlasRows_; }

 private:
  void EnsureSunTexture(int resolution);
  /// Makes the atlas at least `rows` rows high, keeping the tiles drawn so far.
  void EnsureAtlasRows(int rows);

  std::unique_ptr<Shader> depth_;
  uint32_t sunTexture_ = 0, sunFramebuffer_ = 0, atlasTexture_ = 0, atlasFramebuffer_ = 0;
  uint32_t unshadowedTexture_ = 0, unshadowedFramebuffer_ = 0;  // one texel at depth 1
  uint32_t rawSampler_ = 0, matrixBuffer_ = 0;
  std::array<uint32_t, 3> queries_{};
  std::array<bool, 3> pending_{};
  float lastMs_ = 0.0f;
  int sunResolution_ = 0;
  int atlasRows_ = 0;
  bool sunDrawn_ = false;
};

}  // namespace qv
