#pragma once
// The sky behind the scene ("vk_sky.frag" over "fullscreen.vert"): the environment map in each
// pixel's direction at the sky brightness, and the sun's disc. Drawn first into the open scene
// rendering of the main pass and of the mirror, with the view's scene set already bound; it
// writes colour only, no depth. Beside it, the sky's light of this frame: how bright the sky is
// drawn and how strong its image-based ambient light is.
//
// Reads: the environment map and the view's Frame block (scene set 0).
// Writes: the four scene colour targets of the rendering it is drawn into.
// Owns the sky pipeline (on the mesh pipeline layout) and this frame's sky light. Main thread.
#include "vk/Context.h"
#include "vk/passes/SceneRendering.h"

namespace qv {
class VkRenderer;
struct FrameLights;
}  // namespace qv

namespace qv::vk {

class SkyPass {
 public:
  /// False when the pipeline cannot be made.
  bool Init(VkRenderer& renderer);
  /// This frame's sky light as the frame's lights settled it once the environment map was known
  /// (`SkyFromMap`): a sky image or the physical sky at the world's sky strength, the gradient sky
  /// at its ambient level.
  void Light(const FrameLights& lights);
  /// One full-screen triangle into the rendering of the `targets` set open on `cmd`.
  void Record(VkCommandBuffer cmd, SceneTargetSet targets) const;
  void Shutdown(Context& ctx);

  /// For a rendering of the `targets` set.
  VkPipeline Pipeline(SceneTargetSet targets) const { return pipelines_[targets]; }
  /// The sky's brightness as drawn (the Frame block's sky factor).
  float Brightness() const { return brightness_; }
  /// The strength of the sky's ambient light; 0 before the first frame.
  float IblStrength() const { return iblStrength_; }

 private:
  VkPipeline pipelines_[kSceneTargetSets] = {};
  float brightness_ = 1.0f;
  float iblStrength_ = 0.0f;
};

}  // namespace qv::vk
