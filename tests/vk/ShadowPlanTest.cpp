// The Vulkan renderer's shadow planning without a device: the sun cascades (splits, size steps of
// 1/16 m, whole-texel snapping, the up vector of a vertical sun, a shadow distance inside the
// near plane) and the lamp tiles in this renderer's shape (the tile table, the widest spot, the
// shortest far plane, the caster hash of different entities).
#include <gtest/gtest.h>

#include <cmath>
#include <set>

#include <glm/geometric.hpp>

#include "render/frame/FrameLights.h"
#include "render/frame/ShadowAtlas.h"
#include "render/frame/SunCascades.h"
#include "scene/Camera.h"
#include "vk/ShadowPlan.h"

namespace qv {
namespace {

Camera LookingAlongX() {
  Camera camera;
  camera.position = {0, 2, 0};
  camera.yaw = 0.0f;
  camera.nearPlane = 0.1f;
  camera.farPlane = 500.0f;
  return camera;
}

bool Finite(const glm::mat4& m) {
  for (int c = 0; c < 4; ++c) {
    for (int r = 0; r < 4; ++r) {
      if (!std::isfinite(m[c][r])) return false;
    }
  }
  return true;
}

TEST(SunCascadePlan, SplitsRunFromTheNearFloorToTheShadowDistanceMixingEvenAndGeometricSteps) {
  Camera camera = LookingAlongX();
  camera.nearPlane = 0.01f;  // below the 0.05 m floor
  const vk::SunCascadePlan plan = vk::PlanSunCascades(glm::normalize(glm::vec3(0.3f, -1, 0.2f)), camera, 16.0f / 9, 80);
  ASSERT_TRUE(plan.valid);
  EXPECT_FLOAT_EQ(plan.splits[0], 0.05f);
  EXPECT_FLOAT_EQ(plan.splits[4], 80.0f);
  for (int i = 1; i <= 4; ++i) {
    const float t = i / 4.0f;
    const float expected = 0.2f * (0.05f + (80.0f - 0.05f) * t) + 0.8f * 0.05f * std::pow(80.0f / 0.05f, t);
    EXPECT_NEAR(plan.splits[i], expected, 1e-3f * expected) << i;
    EXPECT_FLOAT_EQ(plan.far[i - 1], plan.splits[i]);
  }
}

TEST(SunCascadePlan, SizesComeInStepsOfASixteenthAndTheViewSlidesByWholeTexels) {
  const glm::vec3 sun = glm::normalize(glm::vec3(0.4f, -0.8f, 0.3f));
  Camera camera = LookingAlongX();
  const vk::SunCascadePlan a = vk::PlanSunCascades(sun, camera, 16.0f / 9, 120);
  // Turning a little changes the slice corners by far less than 1/16 m in the near cascades.
  camera.yaw += 0.01f;
  camera.position.x += 0.001f;
  const vk::SunCascadePlan b = vk::PlanSunCascades(sun, camera, 16.0f / 9, 120);
  ASSERT_TRUE(a.valid && b.valid);
  for (int c = 0; c < 4; ++c) {
    const float r = a.span[c] / 2;
    EXPECT_FLOAT_EQ(r * 16.0f, std::round(r * 16.0f)) << "radius in 1/16 m steps, cascade " << c;
    EXPECT_FLOAT_EQ(a.span[c], b.span[c]) << c;
    // The view's x / y translation are whole texels: projecting the world origin gives a texel
    // corner in both plans.
    const float texel = a.span[c] / vk::kCascadeResolution;
    for (const vk::SunCascadePlan* plan : {&a, &b}) {
      const glm::vec4 origin = plan->viewProj[c] * glm::vec4(0, 0, 0, 1);
      const float x = origin.x * r / texel;  // in texels from the map's centre
      const float y = origin.y * r / texel;
      EXPECT_NEAR(x, std::round(x), 0.02f) << c;
      EXPECT_NEAR(y, std::round(y), 0.02f) << c;
    }
    // The map is 2 r deep from r in front of the slice's centre: the centre lands mid-depth.
    const glm::vec4 centre = a.viewProj[c] * glm::vec4(a.centre[c], 1);
    EXPECT_NEAR(centre.z, 0.0f, 1e-3f) << c;
  }
}

TEST(SunCascadePlan, BadSunsAndShadowDistancesGiveFiniteMatricesOrNoSunShadow) {
  const Camera camera = LookingAlongX();
  // Straight down: the cascade's up is +Z, the matrices stay finite.
  const vk::SunCascadePlan down = vk::PlanSunCascades({0, -1, 0}, camera, 1.5f, 100);
  ASSERT_TRUE(down.valid);
  for (const glm::mat4& m : down.viewProj) EXPECT_TRUE(Finite(m));
  // A shadow distance at or inside the near plane, or NaN: no slice to fit, no sun shadow.
  for (float distance : {0.1f, 0.05f, 0.0f, -5.0f, NAN}) {
    EXPECT_FALSE(vk::PlanSunCascades({0.3f, -0.9f, 0.1f}, camera, 1.5f, distance).valid) << distance;
  }
  // An orthographic camera: slices of the same depth have the same size.
  Camera ortho = camera;
  ortho.orthographic = true;
  ortho.orthoSize = 20.0f;
  const vk::SunCascadePlan flat = vk::PlanSunCascades({0.3f, -0.9f, 0.1f}, ortho, 1.0f, 100);
  ASSERT_TRUE(flat.valid);
  for (const glm::mat4& m : flat.viewProj) EXPECT_TRUE(Finite(m));
}

GpuLight Lamp(float type, float range = 10.0f) {
  GpuLight light;
  light.posRange = glm::vec4(0, 3, 0, range);
  light.dir = glm::vec4(0, -1, 0, 0);
  light.params = {0.7f, 0.9f, -1.0f, type};
  return light;
}

TEST(LampTiles, ElevenPointLampsThenASpotFillTheTilesInPriorityOrder) {
  std::vector<GpuLight> lights;
  std::vector<ShadowCandidate> candidates;
  for (uint32_t i = 0; i < 11; ++i) {
    lights.push_back(Lamp(GpuLight::kPoint));
    candidates.push_back({static_cast<Entity>(100 + i), i, 0, float(i), 0.5f});
  }
  lights.push_back(Lamp(GpuLight::kSpot));
  candidates.push_back({static_cast<Entity>(300), 11, 1, 100.0f, 0.5f});
  ShadowAtlas atlas;
  atlas.Assign(lights, candidates, 1, vk::kLampTileShape);
  std::set<float> firsts;
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(std::fmod(lights[i].params.z, 6.0f), 0.0f) << i;
    firsts.insert(lights[i].params.z);
  }
  EXPECT_EQ(firsts.size(), 10u);
  EXPECT_EQ(lights[10].params.z, -1.0f) << "66 tiles do not fit: no shadow, lit unshadowed";
  EXPECT_EQ(lights[11].params.z, 60.0f) << "the spot after it still fits";
  EXPECT_EQ(atlas.TilesInUse().size(), 61u);
}

TEST(LampTiles, SpotConesWidenByAFiftiethOfARadianUpToTheWidestViewAndRangesHaveAFloor) {
  struct Row {
    float outer, range, fov, far;
  };
  const Row rows[] = {
      {0.5f, 10.0f, 1.05f, 10.0f},
      {1.45f, 10.0f, 2.95f, 10.0f},
      {1.5f, 10.0f, 2.96706f, 10.0f},  // past (2.96706 - 0.05) / 2: clamped to 170 degrees
      {0.3f, 0.1f, 0.65f, 0.2f},       // a range under 0.2 m is drawn to 0.2 m
  };
  for (const Row& row : rows) {
    GpuLight spot = Lamp(GpuLight::kSpot, row.range);
    const std::vector<ShadowTile> tiles = LightShadowTiles(spot, row.outer, 80, 3, vk::kLampTileShape);
    ASSERT_EQ(tiles.size(), 1u);
    const glm::mat4 expected = ShadowTileProjection(row.fov, row.far);
    // The spot looks straight down: up is +X, so the projection's scale shows in the matrix rows.
    const glm::mat4 view = tiles[0].viewProj;
    EXPECT_NEAR(glm::length(glm::vec3(view[0][1], view[1][1], view[2][1])), expected[1][1], 1e-3f) << row.outer;
    const glm::vec4 farPoint = view * glm::vec4(0, 3 - row.far, 0, 1);
    EXPECT_NEAR(farPoint.z / farPoint.w, 1.0f, 1e-3f) << "far plane of " << row.outer;
    EXPECT_EQ(tiles[0].tile, 3);
    EXPECT_EQ(tiles[0].key, 80u);
  }
  // An area lamp's six faces keep what lies more than 2 cm in front of its emitting side.
  const std::vector<ShadowTile> faces = LightShadowTiles(Lamp(GpuLight::kArea), 0.0f, 8, 10, vk::kLampTileShape);
  ASSERT_EQ(faces.size(), 6u);
  for (int f = 0; f < 6; ++f) {
    EXPECT_EQ(faces[f].tile, 10 + f);
    EXPECT_EQ(faces[f].key, 8u + f);
    EXPECT_NEAR(glm::dot(faces[f].clipPlane, glm::vec4(0, 3, 0, 1)), 0.02f, 1e-6f);
  }
}

TEST(LampTiles, CastersOfDifferentEntitiesHashDifferently) {
  // The entity goes to the upper 32 bits: widened first, so entities do not collide.
  std::set<uint64_t> terms;
  for (uint32_t entity : {1u, 2u, 3u, 0x80000000u}) terms.insert(CasterHashTerm(static_cast<Entity>(entity), 7));
  EXPECT_EQ(terms.size(), 4u);
  EXPECT_NE(CasterHashTerm(static_cast<Entity>(5), 1), CasterHashTerm(static_cast<Entity>(5), 2));
}

}  // namespace
}  // namespace qv
