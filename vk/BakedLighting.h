#pragma once
// The level's baked light and grading table on the GPU (loaded by VkBaked.cpp): the lightmap
// (scene binding 17), the light-probe volume (binding 18) with the grid it came from, the
// grading table the tone map reads, the black placeholders bound while a level has none, and
// the paths last loaded ("?" when none is, so that any path differs after a level start).
#include <string>

#include <glm/vec3.hpp>

#include "render/core/LightProbeGrid.h"
#include "vk/Context.h"

namespace qv::vk {

/// What was loaded from the level's files: cleared whole once its images are released.
struct LoadedBakedLighting {
  Image lightmap, probes, colorLut;  // absent (null) when not loaded
  LightProbeGrid grid;
  glm::vec3 origin{0.0f};
  float spacing = 1.0f;
  glm::ivec3 counts{0};
  float lit = 0.0f;  // 1 while the probe image is bound
};

struct BakedLighting : LoadedBakedLighting {
  Image lightmapPlaceholder, probePlaceholder;
  std::string lightmapName = "?", probeName = "?", gradingName = "?";
};

}  // namespace qv::vk
