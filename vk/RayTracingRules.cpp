/*
 * Derives the sun, buffer capacity and probe-grid values the ray tracing works with, from the
 * arguments alone. SetSun fills its part of the parameter block through SunCosAngle; AdvanceGi
 * counts the full cycles that GiHysteresis turns into a history weight.
 */
#include "vk/RayTracingRules.h"

#include <algorithm>
#include <cmath>

#include <glm/geometric.hpp>

namespace qv::vk {

float SunCosAngle(float angularDiameter) {
  // NaN fails the comparison inside max and keeps the floor.
  const float half = angularDiameter / 2.0f;
  return std::cos(half > 0.0047f ? half : 0.0047f);
}

void SetSun(RtParams& p, glm::vec3 toSun, float angularDiameter, glm::vec3 color, float iblStrength) {
  const float length = glm::length(toSun);
  p.uToSun = length > 0.0f && std::isfinite(length) ? toSun / length : glm::vec3(0.0f, 1.0f, 0.0f);
  p.uSunCosAngle = SunCosAngle(angularDiameter);
  p.uSunColor = color;
  p.uIBL = iblStrength;
}

int PathBounces(int setting) { return std::clamp(setting, 1, 16); }

// With 100 elements and a tail from 80, 200 - 80 = 120: 80 static and twice 20.
size_t RtCapacity(size_t total, size_t firstDynamic) { return std::max<size_t>(1, 2 * total - firstDynamic); }

bool GiBounds(bool haveRoot, glm::vec3 rootMin, glm::vec3 rootMax, glm::vec3& min, glm::vec3& max) {
  min = haveRoot ? rootMin - 0.5f : glm::vec3(-0.5f);
  max = haveRoot ? rootMax + 0.5f : glm::vec3(0.5f);
  for (int axis = 0; axis < 3; ++axis) {
    if (!std::isfinite(min[axis]) || !std::isfinite(max[axis])) return false;
  }
  return true;
}

bool GiNeedsRefit(glm::vec3 oldMin, glm::vec3 oldMax, glm::vec3 min, glm::vec3 max) {
  for (int axis = 0; axis < 3; ++axis) {
    if (std::abs(min[axis] - oldMin[axis]) > 2.0f || std::abs(max[axis] - oldMax[axis]) > 2.0f) return true;
  }
  return false;
}

GiCycle AdvanceGi(GiCycle cycle, int total, int perFrame) {
  if (total <= 0) return cycle;
  cycle.cursor = (cycle.cursor + perFrame) % total;
  // With 10 probes and 4 a frame the cursor goes 0, 4, 8, 2; 2 is below 4, so a cycle ended.
  if (cycle.cursor < perFrame || perFrame >= total) ++cycle.cycles;
  return cycle;
}

float GiHysteresis(int cycles) { return cycles < 8 ? 0.0f : 0.97f; }

}  // namespace qv::vk
