// The sun's cascades: split distances, coverage of the view, texel snapping that keeps shadows
// still while the camera moves, and the limits of the shadow settings.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include <glm/geometric.hpp>

#include "render/frame/SunCascades.h"
#include "scene/Camera.h"

namespace qv {
namespace {

const glm::vec3 kSunDirection = glm::normalize(glm::vec3(-0.45f, -0.8f, -0.35f));

glm::vec3 Project(const glm::mat4& m, glm::vec3 p) {
  const glm::vec4 c = m * glm::vec4(p, 1.0f);
  return glm::vec3(c) / c.w;
}

TEST(SunCascades, SplitsMixLogarithmicAndLinearUpToTheShadowDistance) {
  Camera camera;
  camera.nearPlane = 0.1f;
  camera.farPlane = 1000.0f;
  const CascadeSet set = SunCascades(kSunDirection, camera, 16.0f / 9.0f, 2048, 100.0f);
  EXPECT_NEAR(set.splits[0], 5.46487f, 1e-3f);
  EXPECT_NEAR(set.splits[1], 12.53982f, 1e-3f);
  EXPECT_NEAR(set.splits[2], 29.23124f, 1e-3f);
  EXPECT_NEAR(set.splits[3], 100.0f, 1e-3f);
  // A camera far plane nearer than the shadow distance ends the last cascade.
  camera.farPlane = 50.0f;
  EXPECT_NEAR(SunCascades(kSunDirection, camera, 1.0f, 2048, 100.0f).splits[3], 50.0f, 1e-3f);
  // A near plane of 0 stands for 1 mm, not a logarithm of 0.
  camera.nearPlane = 0.0f;
  const CascadeSet zero = SunCascades(kSunDirection, camera, 1.0f, 2048, 100.0f);
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(std::isfinite(zero.splits[i]) && zero.splits[i] > 0.0f) << i;
}

TEST(SunCascades, EachCascadeHoldsItsSliceOfTheViewAndCastersTowardsTheSun) {
  Camera camera;
  camera.position = {3, 2, 1};
  camera.yaw = 20.0f;
  camera.pitch = -15.0f;
  const float aspect = 1.5f;
  const CascadeSet set = SunCascades(kSunDirection, camera, aspect, 1024, 80.0f);
  for (int i = 0; i < 4; ++i) {
    const float w = set.splits[i];
    const glm::vec2 half = camera.HalfExtents(w, aspect);
    const glm::vec3 up = glm::cross(camera.Right(), camera.Forward());
    const glm::vec3 corner = camera.position + camera.Forward() * w + camera.Right() * half.x + up * half.y;
    const glm::vec3 c = Project(set.viewProj[i], corner);
    EXPECT_LE(std::abs(c.x), 1.0f) << i;
    EXPECT_LE(std::abs(c.y), 1.0f) << i;
    EXPECT_LE(std::abs(c.z), 1.0f) << i;
    // 100 m towards the sun from the slice's far corner still casts into the cascade.
    EXPECT_GE(Project(set.viewProj[i], corner - kSunDirection * 100.0f).z, -1.0f) << i;
    EXPECT_NEAR(set.depthRanges[i], set.texelSizes[i] * 1024.0f + 150.0f, 1e-2f) << i;
  }
}

TEST(SunCascades, MovesSmallerThanATexelKeepTheTexelGrid) {
  Camera camera;
  camera.position = {10.3f, 1.7f, -4.2f};
  const CascadeSet before = SunCascades(kSunDirection, camera, 16.0f / 9.0f, 2048, 120.0f);
  const glm::vec3 moves[] = {{0.004f, 0, 0}, {0, 0.003f, 0.002f}, {-0.005f, 0, 0.001f}};
  const glm::vec3 point(2.0f, 0.5f, -7.0f);
  for (const glm::vec3& move : moves) {
    Camera moved = camera;
    moved.position += move;
    const CascadeSet after = SunCascades(kSunDirection, moved, 16.0f / 9.0f, 2048, 120.0f);
    for (int i = 0; i < 4; ++i) {
      EXPECT_EQ(before.texelSizes[i], after.texelSizes[i]) << i;
      // A world point falls on the same place within its texel: the grid moved by whole texels.
      auto inTexel = [&](const CascadeSet& s) {
        const glm::vec2 texel = (glm::vec2(Project(s.viewProj[i], point)) * 0.5f + 0.5f) * 2048.0f;
        return texel - glm::floor(texel + 0.5f);
      };
      EXPECT_NEAR(inTexel(before).x, inTexel(after).x, 2e-2f) << i;
      EXPECT_NEAR(inTexel(before).y, inTexel(after).y, 2e-2f) << i;
    }
  }
}

TEST(ShadowSettings, ResolutionAndDistanceStayWithinWhatTheMapsCanBeMadeWith) {
  EXPECT_EQ(ShadowResolutionInUse(2048, 16384), 2048);
  EXPECT_EQ(ShadowResolutionInUse(-5, 16384), 256);
  EXPECT_EQ(ShadowResolutionInUse(0, 16384), 256);
  EXPECT_EQ(ShadowResolutionInUse(1000000, 16384), 4096);
  EXPECT_EQ(ShadowResolutionInUse(4096, 4096), 2048) << "two cascades side by side must fit";
  const float inf = std::numeric_limits<float>::infinity();
  EXPECT_EQ(ShadowDistanceInUse(0.0f), 1.0f);
  EXPECT_EQ(ShadowDistanceInUse(-3.0f), 1.0f);
  EXPECT_EQ(ShadowDistanceInUse(1e9f), 10000.0f);
  EXPECT_EQ(ShadowDistanceInUse(inf), 120.0f);
  EXPECT_EQ(ShadowDistanceInUse(std::numeric_limits<float>::quiet_NaN()), 120.0f);
  EXPECT_EQ(ShadowDistanceInUse(55.5f), 55.5f);
}

}  // namespace
}  // namespace qv
