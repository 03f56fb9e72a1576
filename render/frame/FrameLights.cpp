#include "render/frame/FrameLights.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "scene/Scene.h"

namespace qv {

FrameLights GatherFrameLights(const Scene& scene, const FrustumPlaneSet& planes, float lightCutoff) {
  FrameLights lights;
  FrameSun& sun = lights.sun;
  uint32_t localLights = 0;
  for (Entity e : scene.registry.View<Light, WorldTransform>()) {
    const Light& light = scene.registry.Get<Light>(e);
    const glm::mat4& m = scene.registry.Get<WorldTransform>(e).matrix;
    if (light.type == Light::kSun) {
      if (sun.present) continue;  // only the first sun lights the scene
      sun.present = true;
      sun.direction = glm::normalize(glm::vec3(m * glm::vec4(0.0f, 0.0f, -1.0f, 0.0f)));
      sun.color = light.color * light.intensity;
      sun.angle = light.sunAngle;
      sun.castsShadows = light.castShadows;
      continue;
    }
    const float k = light.type == Light::kArea ? 1.0f : 4.0f;
    const glm::vec3 radiant = light.color * light.intensity / (k * std::numbers::pi_v<float>);
    const float brightest = std::max({radiant.r, radiant.g, radiant.b});
    const float range =
        light.range > 0.0f ? light.range : std::clamp(std::sqrt(brightest / lightCutoff), 1.0f, 150.0f);
    if (BoxIntersectsPlanes(planes, glm::vec3(m[3]), glm::vec3(range))) ++localLights;
  }
  lights.count = localLights + (sun.present ? 1 : 0);

  const WorldSettings& world = scene.settings;
  lights.skyIntensity = std::max(0.2f, world.ambient) * 1.2f;
  lights.iblIntensity = world.ambient;
  return lights;
}

}  // namespace qv
