/*
 * Collects the scene's lights for one frame: the first usable sun, GPU records for the other
 * lights whose range reaches the view, shadow candidates that refer to those records by index, and
 * the sky's colours and strengths. Lights with a negative or non-finite colour or without a usable
 * direction are dropped. SkyFromMap then adjusts the result, so it runs after GatherFrameLights,
 * and once per result because it multiplies the sun's colour in place.
 */
#include "render/frame/FrameLights.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include <glm/geometric.hpp>

#include "render/frame/ShadowAtlas.h"
#include "scene/Scene.h"

namespace qv {
namespace {

bool Finite(glm::vec3 v) { return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z); }

// The unit vector of M x v, or nothing when the matrix scales it to zero or to no number.
bool UnitAxis(const glm::mat4& m, glm::vec4 v, glm::vec3& out) {
  const glm::vec3 axis(m * v);
  const float length = glm::length(axis);
  // `out` stays untouched on failure, so a default set by the caller survives.
  if (!std::isfinite(length) || length < 1e-12f) return false;
  out = axis / length;
  return true;
}

bool UsableColor(glm::vec3 c) { return Finite(c) && c.r >= 0.0f && c.g >= 0.0f && c.b >= 0.0f; }

}  // namespace

float GpuLightType(LightKind kind) {
  switch (kind) {
    case LightKind::Spot: return GpuLight::kSpot;
    case LightKind::Area: return GpuLight::kArea;
    default: return GpuLight::kPoint;
  }
}

// The distance at which inverse-square falloff brings the brightest channel down to the cutoff:
// radiant 1 and cutoff 0.01 give sqrt(100) = 10. A positive range set on the light is returned as
// it is, without the clamp to 1..150.
float LightRange(float ownRange, glm::vec3 radiant, float lightCutoff) {
  if (ownRange > 0.0f) return ownRange;
  const float cutoff = lightCutoff > 0.0f ? lightCutoff : 1e-6f;  // NaN fails the test too
  const float brightest = std::max({radiant.r, radiant.g, radiant.b});
  return std::clamp(std::sqrt(brightest / cutoff), 1.0f, 150.0f);
}

FrameLights GatherFrameLights(const Scene& scene, const FrustumPlaneSet& planes, glm::vec3 cameraPosition,
                              const FrameLightOptions& options) {
  FrameLights lights;
  FrameSun& sun = lights.sun;
  for (Entity e : scene.registry.View<Light, WorldTransform>()) {
    const Light& light = scene.registry.Get<Light>(e);
    const glm::mat4& m = scene.registry.Get<WorldTransform>(e).matrix;
    glm::vec3 direction;
    const glm::vec3 color = light.color * light.intensity;
    if (!UnitAxis(m, {0.0f, 0.0f, -1.0f, 0.0f}, direction) || !UsableColor(color)) continue;
    if (light.type == LightKind::Sun) {
      if (sun.present) continue;  // only the first sun lights the scene
      sun.present = true;
      sun.direction = direction;
      sun.color = color;
      sun.angle = light.sunAngle;
      sun.castsShadows = light.castShadows;
      continue;
    }
    const glm::vec3 position(m[3]);
    if (!Finite(position)) continue;
    const bool area = light.type == LightKind::Area;
    // A colour of 100 becomes 7.96 for a point or spot light and 31.8 for an area light, so with a
    // cutoff of 0.01 the derived ranges are about 28 and 56.
    const glm::vec3 radiant = color / ((area ? 1.0f : 4.0f) * std::numbers::pi_v<float>);
    const float range = LightRange(light.range, radiant, options.lightCutoff);
    if (!std::isfinite(range)) continue;
    // Tests a box around the light's whole range; a spot's cone does not narrow it.
    if (!BoxIntersectsPlanes(planes, position, glm::vec3(range))) continue;

    GpuLight record;
    record.posRange = glm::vec4(position, range);
    record.color = glm::vec4(radiant, 0.0f);
    record.dir = glm::vec4(direction, 0.0f);
    if (area) {
      glm::vec3 widthAxis(1.0f, 0.0f, 0.0f);
      UnitAxis(m, {1.0f, 0.0f, 0.0f, 0.0f}, widthAxis);  // a -Z axis implies a usable +X
      record.params = {std::max(0.001f, light.areaWidth * 0.5f), std::max(0.001f, light.areaHeight * 0.5f), -1.0f,
                       GpuLightType(light.type)};
      record.axis = glm::vec4(widthAxis, light.disk ? 1.0f : 0.0f);
      lights.hasAreaLights = true;
    } else {
      record.params = {std::cos(light.outerAngle), std::cos(light.innerAngle), -1.0f, GpuLightType(light.type)};
    }
    // A range inside the shadow views' near plane leaves no depth to draw: no shadow.
    if (light.castShadows && options.shadows && range > ShadowAtlas::kNear) {
      // Taken before the push below, the list size is this record's index. The distance runs from
      // the camera to the edge of the light's range and is negative inside it.
      lights.candidates.push_back({e, lights.list.size(), static_cast<uint8_t>(light.type == LightKind::Spot ? 1 : 0),
                                   glm::length(cameraPosition - position) - range, light.outerAngle});
    }
    lights.list.push_back(record);
  }
  // The sun is counted but has no record in the list.
  lights.count = static_cast<uint32_t>(lights.list.size()) + (sun.present ? 1 : 0);

  const WorldSettings& world = scene.settings;
  if (sun.present) {
    // Points toward the sun, against the direction its light travels.
    lights.skySunDirection = -sun.direction;
    lights.skySunColor = sun.color;
  } else {
    // A zero, NaN or infinite length fails the test below and takes the fixed direction.
    const float length = glm::length(world.sunDirection);
    lights.skySunDirection = length > 0.0f && std::isfinite(length) ? world.sunDirection / length
                                                                    : glm::normalize(glm::vec3(0.4f, 0.7f, 0.6f));
    lights.skySunColor = glm::vec3(3.0f);
  }
  // The gradient sky; a sky texture and the physical sky take the world's sky strength instead.
  lights.skyIntensity = std::max(0.2f, world.ambient) * 1.2f;
  lights.iblIntensity = world.ambient;
  return lights;
}

void SkyFromMap(FrameLights& lights, const WorldSettings& world, bool imageOrPhysical, bool physical,
                glm::vec3 sunTransmittance) {
  if (!imageOrPhysical) return;
  lights.skyIntensity = world.skyStrength;
  // An ambient of 0.6 passes the sky strength through unchanged; 0.3 halves it.
  lights.iblIntensity = world.skyStrength * world.ambient / 0.6f;
  if (physical && lights.sun.present) lights.sun.color *= sunTransmittance;
}

}  // namespace qv
