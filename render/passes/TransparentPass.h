#pragma once
// Blended and transmissive surfaces after the opaque scene, farthest item first, blended over the
// scene colour. Transmissive parts refract a mipmapped copy of the scene colour made just before
// (only when one is drawn) and write depth; blended parts do not.
//
// Reads: the sorted items, the lit program with its frame uniforms and style (OpaquePass), the
// scene target's colour. Writes: the scene target's colour (and depth for transmission).
// Owns: the scene-colour copy. Main thread, GL context current.
#include <cstdint>
#include <vector>

#include "render/PassTargets.h"
#include "render/frame/RenderStats.h"

namespace qv {

class Scene;
class SceneDraw;
class Shader;
struct GatheredFrame;
struct MirrorImage;
struct SceneDrawStyle;

struct TransparentPassInputs {
  const Scene& scene;
  const GatheredFrame& frame;
  const std::vector<uint32_t>& items;  // farthest first
  Shader& lit;
  const SceneDrawStyle& style;
  const MirrorImage& mirror;
  SceneDraw& draw;
  RenderStats& stats;
  uint32_t sceneFramebuffer = 0;
  bool multisampled = false;
  /// Restored on unit 14 after the pass (contact shadows read it).
  uint32_t screenDepth = 0;
};

class TransparentPass {
 public:
  void Resize(glm::ivec2 output, glm::ivec2 internal);
  void DestroyTargets();
  void Execute(const TransparentPassInputs& in);

 private:
  ColorTarget copy_;
};

}  // namespace qv
