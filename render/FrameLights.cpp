// Frame lights and sky inputs: the first sun of the scene, the point, spot and area lights that
// reach the view (counted into `lights`; the clustered light list that draws them is not part
// of this renderer yet), and the gradient sky's harmonics and intensities.
//
// Inputs: the scene's Light + WorldTransform view, the camera planes, light_cutoff, WorldSettings.
// Outputs: sun_, the environment map and harmonics, skyIntensity_, iblIntensity_, stats_.lights.
#include <algorithm>
#include <cmath>
#include <numbers>

#include "render/Environment.h"
#include "render/Renderer.h"
#include "scene/Scene.h"

namespace qv {

void Renderer::GatherFrameLights(const Scene& scene) {
  sun_ = FrameSun{};
  uint32_t localLights = 0;
  for (Entity e : scene.registry.View<Light, WorldTransform>()) {
    const Light& light = scene.registry.Get<Light>(e);
    const glm::mat4& m = scene.registry.Get<WorldTransform>(e).matrix;
    if (light.type == Light::kSun) {
      if (sun_.present) continue;  // only the first sun lights the scene
      sun_.present = true;
      sun_.direction = glm::normalize(glm::vec3(m * glm::vec4(0.0f, 0.0f, -1.0f, 0.0f)));
      sun_.color = light.color * light.intensity;
      sun_.angle = light.sunAngle;
      sun_.castsShadows = light.castShadows;
      continue;
    }
    const float k = light.type == Light::kArea ? 1.0f : 4.0f;
    const glm::vec3 radiant = light.color * light.intensity / (k * std::numbers::pi_v<float>);
    const float brightest = std::max({radiant.r, radiant.g, radiant.b});
    const float range = light.range > 0.0f
                            ? light.range
                            : std::clamp(std::sqrt(brightest / settings.light_cutoff), 1.0f, 150.0f);
    if (BoxIntersectsPlanes(frame_.planes, glm::vec3(m[3]), glm::vec3(range))) ++localLights;
  }
  stats_.lights = localLights + (sun_.present ? 1 : 0);

  // The gradient sky: its map and harmonics are rebuilt only when its colours change.
  const WorldSettings& world = scene.settings;
  environment_.Update(world);
  skyIntensity_ = std::max(0.2f, world.ambient) * 1.2f;
  iblIntensity_ = world.ambient;
}

}  // namespace qv
