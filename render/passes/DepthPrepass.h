#pragma once
// Depth pre-pass with ambient occlusion: the camera's opaque list into the depth pre-pass target
// with the depth program at the jittered view-projection (so its depth matches the scene's), then
// ambient occlusion from that depth when ssao is on. Runs when ssao is on, or when volumetric fog
// or depth of field is active under MSAA (they read this depth as the scene's).
//
// Reads: the draw list (through SceneDraw). Writes: the depth pre-pass target.
// Owns a depth program of its own (shadow.vert / shadow.frag) and a cut-out one (pbr.vert /
// shadow.frag with CUTOUT) for alpha-masked virtual geometry. Main thread, GL context current.
#include <cstdint>
#include <memory>

#include <glm/mat4x4.hpp>
#include <glm/vec2.hpp>

#include "render/frame/DrawLists.h"
#include "render/frame/RenderStats.h"

namespace qv {

class Scene;
class SceneDraw;
class Shader;

struct DepthPrepassInputs {
  const Scene& scene;
  glm::mat4 jitteredViewProj{1.0f};
  glm::ivec2 internal{1};
  DrawList list;
  SceneDraw& draw;
  RenderStats& stats;
};

class DepthPrepass {
 public:
  DepthPrepass();
  ~DepthPrepass();
  DepthPrepass(const DepthPrepass&) = delete;
  DepthPrepass& operator=(const DepthPrepass&) = delete;

  bool Init();
  void Shutdown();
  /// Leaves depth test on.
  void Execute(const DepthPrepassInputs& in, uint32_t depthFramebuffer);

 private:
  std::unique_ptr<Shader> depth_;
  // The surface vertex program with the depth program's cut-out variant: alpha-masked virtual
  // geometry, which the pre-pass draws after the list.
  std::unique_ptr<Shader> cutout_;
};

}  // namespace qv
