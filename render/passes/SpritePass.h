#pragma once
// Sprites: each drawn Sprite is the unit quad with the lit surface program, in the order
// SpriteList gives (layer, order, farthest first), with one reused material that takes the
// sprite's colour, image and alpha mode, and its flipbook cell through "uUVTransform" and
// "uUVClamp". Cutout sprites write depth, blended ones blend over what is behind them; the
// frame's callback hears each switch between the two so it can choose the draw buffers.
//
// Texture unit 0: the sprite's image with the nearest sampler (pixelated) or the trilinear one.
//
// Main thread, GL context current from Init to Shutdown.
#include <cstdint>
#include <functional>
#include <memory>

#include "render/frame/RenderStats.h"
#include "render/frame/SpriteList.h"

namespace qv {

class Material;
class Mesh;
class SceneDraw;
class Shader;
struct SceneDrawStyle;

class SpritePass {
 public:
  SpritePass();
  ~SpritePass();
  SpritePass(const SpritePass&) = delete;
  SpritePass& operator=(const SpritePass&) = delete;

  /// The unit quad and the two samplers.
  void Init();
  void Shutdown();
  void ResetLevel() { list_.ResetLevel(); }

  /// Draws the list with the lit program, its frame uniforms already set; `blendedChanged` is
  /// called before the first sprite and whenever cutout and blended sprites alternate.
  void Draw(const SpriteList& list, Shader& lit, SceneDraw& draw, const SceneDrawStyle& litStyle,
            const std::function<void(bool blended)>& blendedChanged, RenderStats& stats);

  SpriteList& List() { return list_; }
  const SpriteList& List() const { return list_; }

 private:
  SpriteList list_;
  std::shared_ptr<Mesh> quad_;
  std::unique_ptr<Material> material_;
  uint32_t nearest_ = 0, trilinear_ = 0;
};

}  // namespace qv
