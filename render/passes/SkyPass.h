#pragma once
// The sky behind the scene (sky.frag): the environment map in each pixel's direction at the sky
// intensity, and the sun's disc. Drawn first into the scene target (by the opaque pass) and into
// the mirror's target; it writes colour only, no depth.
//
// Reads: the environment map (unit 6), the view's inverse view-projection and position, the sun.
// Owns the sky program and its empty vertex array. Main thread, GL context current.
#include <memory>

#include <glm/mat4x4.hpp>
#include <glm/vec3.hpp>

#include "render/PassTargets.h"

namespace qv {

class Environment;
class Shader;
struct Camera;
struct FrameLights;
struct FrameView;

struct SkyView {
  glm::mat4 invViewProj{1.0f};
  glm::vec3 cameraPosition{0.0f};
};

class SkyPass {
 public:
  SkyPass();
  ~SkyPass();
  SkyPass(const SkyPass&) = delete;
  SkyPass& operator=(const SkyPass&) = delete;

  bool Init();
  void Shutdown();
  /// The sky of a frame's own view: the inverse jittered view-projection; an orthographic camera
  /// sees the sky of a fixed perspective (its field of view, near 0.1, far 100) so the sky looks
  /// as it would with a perspective camera.
  static SkyView ViewOf(const FrameView& view, const Camera& camera);
  /// Draws into the bound framebuffer and viewport with depth writes and culling off; the caller
  /// selects the draw buffers.
  void Draw(const SkyView& view, const FrameLights& lights, const Environment& environment);

 private:
  std::unique_ptr<Shader> sky_;
  FullscreenTriangle triangle_;
};

}  // namespace qv
