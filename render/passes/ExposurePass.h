#pragma once
// Auto exposure: the HDR image's log luminance into a 64 x 64 target whose mipmaps average it,
// then eye adaptation into one of two 1 x 1 exposure textures (red the multiplier, green the
// reference brightness). The first 8 frames after a reset take the reference; later frames ease
// towards it. The tonemap pass reads the current texture directly; nothing is read back per frame.
//
// Owns the luminance target, the two exposure textures and their programs (luminance.frag,
// adapt.frag). Main thread, GL context current.
#include <array>
#include <cstdint>
#include <memory>

#include "render/PassTargets.h"

namespace qv {

class Shader;
struct WorldSettings;

class ExposurePass {
 public:
  /// Frames after a reset whose brightness becomes the reference.
  static constexpr int kResetFrames = 8;

  ExposurePass();
  ~ExposurePass();
  ExposurePass(const ExposurePass&) = delete;
  ExposurePass& operator=(const ExposurePass&) = delete;

  bool Init();
  void Shutdown();
  /// With the level's auto exposure on, adapts to `hdr`; off, counts no adapted frames (the
  /// reference is taken again when it comes back on). dt is used within 0..0.1 s.
  void Execute(uint32_t hdr, const WorldSettings& world, float dt);
  /// The next frame takes the reference again (level start).
  void Reset() { adaptedFrames_ = 0; }
  bool Active() const { return active_; }
  /// The current 1 x 1 exposure texture.
  uint32_t Current() const { return exposure_[current_].texture; }
  /// Reads the current exposure multiplier back (waits for the GPU; for reports and tests).
  float ReadExposure() const;

 private:
  std::unique_ptr<Shader> luminance_, adapt_;
  FullscreenTriangle triangle_;
  ColorTarget luminanceTarget_;
  std::array<ColorTarget, 2> exposure_;
  int current_ = 0;
  int adaptedFrames_ = 0;
  bool active_ = false;
};

}  // namespace qv
