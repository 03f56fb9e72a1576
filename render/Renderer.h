#pragma once
// The OpenGL scene renderer. For now it draws the level's sky colour behind the UI; the passes
// that draw meshes, lights and effects arrive with the renderer's own frame.
#include <glm/vec2.hpp>

#include "render/RenderSettings.h"

namespace qv {

class Scene;
struct Camera;

class Renderer {
 public:
  /// The graphics options, read every frame; the menus, settings.json, the overrides, VR play and
  /// scripts change it in place.
  RenderSettings settings;

  /// Sets the preset's values (custom changes nothing).
  void ApplyPreset(QualityPreset preset) { qv::ApplyPreset(settings, preset); }
  /// The preset the settings equal, else custom.
  QualityPreset CurrentPreset() const { return qv::CurrentPreset(settings); }

  /// Creates the renderer's GPU objects; false when the driver cannot give them.
  bool Init();
  /// Draws the scene from the camera into the default framebuffer of the given size.
  void Render(const Scene& scene, const Camera& camera, glm::ivec2 framebufferSize, float dt);
  /// Drops everything cached for the previous level.
  void ResetLevel();
  void Shutdown();

 private:
  bool initialised_ = false;
};

}  // namespace qv
