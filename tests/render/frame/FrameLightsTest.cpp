// The frame's light list: ranges, records, the first sun, shadow candidates, the sky inputs, and
// lights with broken transforms or colours left out.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>

#include <glm/gtc/matrix_transform.hpp>

#include "render/frame/FrameLights.h"
#include "scene/Camera.h"
#include "scene/Scene.h"

namespace qv {
namespace {

// Puts lights into a real scene, runs the light gather on the CPU and compares the returned lists
// and records with values worked out by hand. Most tests go through the fixture: Add creates an
// entity with a transform and a light, then Gather refreshes the world matrices, builds the
// frustum from the camera and calls GatherFrameLights. Records come back in the scene view's
// order, so tests with several lights find them by position or entity instead of by creation
// index. The range formula is checked on its own, without a scene.
constexpr float kPi = std::numbers::pi_v<float>;
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

class FrameLightsTest : public ::testing::Test {
 protected:
  // The given type overwrites the one in the light, so a test can copy one Light and add it as
  // another kind. The default quaternion is the identity (w comes first), which leaves the light
  // facing -Z.
  Entity Add(LightKind type, glm::vec3 position, Light light = {}, glm::quat rotation = glm::quat(1, 0, 0, 0),
             glm::vec3 scale = glm::vec3(1.0f)) {
    light.type = type;
    Transform t{position};
    t.rotation = rotation;
    t.scale = scale;
    const Entity e = scene.CreateEntity("light", t);
    scene.registry.Emplace<Light>(e, light);
    return e;
  }
  FrameLights Gather(FrameLightOptions options = {}) {
    // World transforms must be refreshed before the gather, or lights added or changed since the
    // last call would be judged by old matrices. A test may therefore add lights between two
    // calls.
    scene.UpdateWorldTransforms();
    const FrustumPlaneSet planes = FrustumPlanes(camera.Projection(16.0f / 9.0f) * camera.View());
    return GatherFrameLights(scene, planes, camera.position, options);
  }

  // The record at that position; the list follows the scene view's order, not creation order.
  static const GpuLight& RecordAt(const FrameLights& lights, glm::vec3 position) {
    // The comparison is exact, which works because the tests place lights at plain positions
    // without a parent. The first match wins, so lights looked up here need positions of their
    // own.
    for (const GpuLight& l : lights.list) {
      if (glm::vec3(l.posRange) == position) return l;
    }
    // ADD_FAILURE records the failure and carries on; the fatal FAIL cannot be used in a function
    // that returns a value.
    ADD_FAILURE() << "no light at that position";
    return lights.list.front();
  }
  uint64_t IndexOf(const FrameLights& lights, glm::vec3 position) const {
    // RecordAt returns a reference into the list's contiguous storage, so subtracting the start of
    // the data gives the index.
    return static_cast<uint64_t>(&RecordAt(lights, position) - lights.list.data());
  }

  Scene scene;
  Camera camera;  // at (0, 1.7, 5) looking along -Z
};

TEST(LightRange, OwnRangeOrWhereTheFalloffReachesTheCutoff) {
  struct Case {
    const char* what;
    float range;
    glm::vec3 radiant;
    float cutoff;
    float expected;
  };
  const float unit = 1.0f / (4.0f * kPi);  // colour 1, intensity 1, point light
  // Without an own range the distance is sqrt(brightest channel / cutoff), held between 1 and 150.
  // For the first case 0.0796 / 0.003 = 26.5, whose root is 5.150; with the cutoff raised to 1e-6,
  // 1e-4 / 1e-6 = 100 gives 10.
  const Case cases[] = {
      {"colour 1, intensity 1, cutoff 0.003", 0.0f, glm::vec3(unit), 0.003f, 5.150f},
      {"very bright: capped", 0.0f, glm::vec3(1e6f), 0.003f, 150.0f},
      {"very dim: raised", 0.0f, glm::vec3(1e-6f), 0.003f, 1.0f},
      {"brightest channel decides", 0.0f, glm::vec3(0.0f, unit, 0.0f), 0.003f, 5.150f},
      {"own range wins", 7.0f, glm::vec3(1e6f), 0.003f, 7.0f},
      {"cutoff 0 counts as 1e-6", 0.0f, glm::vec3(1e-4f), 0.0f, 10.0f},
      {"negative cutoff counts as 1e-6", 0.0f, glm::vec3(1e-4f), -1.0f, 10.0f},
      {"NaN cutoff counts as 1e-6", 0.0f, glm::vec3(1e-4f), kNaN, 10.0f},
  };
  for (const Case& c : cases) EXPECT_NEAR(LightRange(c.range, c.radiant, c.cutoff), c.expected, 0.01f) << c.what;
}

TEST_F(FrameLightsTest, RecordsOfPointSpotAndAreaLights) {
  Light point;
  point.color = {1.0f, 0.5f, 0.25f};
  point.intensity = 8.0f;
  point.range = 3.0f;
  Add(LightKind::Point, {1, 2, 0}, point);
  Light spot;
  spot.outerAngle = 0.6f;
  spot.innerAngle = 0.3f;
  // Turned to face down: -Z becomes -Y.
  Add(LightKind::Spot, {0, 3, 0}, spot, glm::angleAxis(glm::radians(-90.0f), glm::vec3(1, 0, 0)));
  Light area;
  area.intensity = 2.0f;
  area.areaWidth = 2.0f;
  area.areaHeight = 0.0f;
  area.disk = true;
  Add(LightKind::Area, {0, 1, -2}, area);

  const FrameLights lights = Gather();
  // Fatal on purpose: the lookups below need a filled list.
  ASSERT_EQ(lights.list.size(), 3u);
  EXPECT_EQ(lights.count, 3u);
  EXPECT_TRUE(lights.hasAreaLights);

  const GpuLight& p = RecordAt(lights, {1, 2, 0});
  EXPECT_EQ(p.posRange, glm::vec4(1, 2, 0, 3));
  // Colour times intensity over 4 pi: red is 1 * 8 and blue 0.25 * 8 before the division.
  EXPECT_NEAR(p.color.r, 8.0f / (4.0f * kPi), 1e-6f);
  EXPECT_NEAR(p.color.b, 2.0f / (4.0f * kPi), 1e-6f);
  EXPECT_EQ(p.params.z, -1.0f);
  EXPECT_EQ(p.params.w, GpuLight::kPoint);
  EXPECT_EQ(p.axis, glm::vec4(0.0f));

  const GpuLight& s = RecordAt(lights, {0, 3, 0});
  EXPECT_NEAR(s.dir.y, -1.0f, 1e-5f);
  // The cone is stored as cosines, outer first, so x (about 0.825) is smaller than y (about
  // 0.955).
  EXPECT_NEAR(s.params.x, std::cos(0.6f), 1e-6f);
  EXPECT_NEAR(s.params.y, std::cos(0.3f), 1e-6f);
  EXPECT_EQ(s.params.w, GpuLight::kSpot);

  const GpuLight& a = RecordAt(lights, {0, 1, -2});
  EXPECT_NEAR(a.color.g, 2.0f / kPi, 1e-6f);  // area lights: divided by pi, not 4 pi
  EXPECT_EQ(a.dir, glm::vec4(0, 0, -1, 0));
  // The sizes are stored as halves: a width of 2 becomes 1.0.
  EXPECT_EQ(a.params, glm::vec4(1.0f, 0.001f, -1.0f, GpuLight::kArea));  // a zero height stays above 0
  EXPECT_EQ(a.axis, glm::vec4(1, 0, 0, 1));
}

TEST_F(FrameLightsTest, OnlyTheFirstSunLightsAndNoLightsLeavesTheDefaultSky) {
  FrameLights none = Gather();
  EXPECT_TRUE(none.list.empty());
  EXPECT_FALSE(none.sun.present);
  EXPECT_EQ(none.count, 0u);
  EXPECT_EQ(none.skySunColor, glm::vec3(3.0f));
  const glm::vec3 fallback = glm::normalize(glm::vec3(0.4f, 0.7f, 0.6f));
  EXPECT_NEAR(glm::length(none.skySunDirection - fallback), 0.0f, 1e-6f);
  // The length 2 shows that the direction from the settings is normalised before use. It stays set
  // for the rest of the test, so a sun found later has to override it.
  scene.settings.sunDirection = {0, 0, 2};
  EXPECT_EQ(Gather().skySunDirection, glm::vec3(0, 0, 1));

  Light down;
  down.intensity = 3.0f;
  const Entity a = Add(LightKind::Sun, {0, 0, 0}, down, glm::angleAxis(glm::radians(-90.0f), glm::vec3(1, 0, 0)));
  Light other;
  other.intensity = 50.0f;
  Add(LightKind::Sun, {0, 0, 0}, other);
  Entity first = kNullEntity;
  // Which sun comes first depends on the registry's iteration order, so the test asks the same
  // kind of view instead of assuming creation order.
  for (Entity e : scene.registry.View<Light, WorldTransform>()) {
    if (IsNull(first)) first = e;
  }
  const FrameLights lights = Gather();
  ASSERT_TRUE(lights.sun.present);
  // Only the sun the scene view yields first lights the scene.
  EXPECT_EQ(lights.sun.color, glm::vec3(first == a ? 3.0f : 50.0f));
  if (first == a) {
    // The sky direction points towards the sun, against the way its light travels, so a light
    // facing -Y gives +Y.
    EXPECT_NEAR(lights.skySunDirection.y, 1.0f, 1e-6f) << "a sun shining straight down";
  }
  // The sun is counted but has no record in the list, which holds the local lights.
  EXPECT_EQ(lights.count, 1u);
  EXPECT_TRUE(lights.list.empty());
}

TEST_F(FrameLightsTest, TheRangeBoxDecidesWhetherALightReachesTheView) {
  Light reaching;
  reaching.range = 10.0f;
  // The camera stands at z = 5 and looks along -Z. A range of 10 around z = 12 reaches to z = 2,
  // in front of the camera, while the range of 2 below ends at z = 10, still behind it.
  Add(LightKind::Point, {0, 1.7f, 12}, reaching);  // 7 m behind the camera, reaching past it
  Light short_;
  short_.range = 2.0f;
  Add(LightKind::Point, {0, 1.7f, 12}, short_);
  const FrameLights lights = Gather();
  ASSERT_EQ(lights.list.size(), 1u);
  EXPECT_EQ(lights.list[0].posRange.w, 10.0f);
}

TEST_F(FrameLightsTest, ShadowCandidatesInListOrderWithTheirDistanceMinusRange) {
  Light a;
  a.range = 4.0f;
  const Entity first = Add(LightKind::Point, {0, 1.7f, -5}, a);
  Light quiet = a;
  quiet.castShadows = false;
  // Set 1 m aside so that looking up the first light's position cannot find this one.
  Add(LightKind::Point, {1, 1.7f, -5}, quiet);
  Light spot = a;
  spot.outerAngle = 0.5f;
  const Entity second = Add(LightKind::Spot, {0, 1.7f, -15}, spot);
  Light tiny = a;
  tiny.range = 0.05f;  // inside the shadow views' near plane: lights, casts nothing
  Add(LightKind::Spot, {0, 1.7f, -2}, tiny);

  const FrameLights lights = Gather();
  // The light without shadows and the tiny one still have records; they are missing from the
  // candidates alone.
  ASSERT_EQ(lights.list.size(), 4u);
  ASSERT_EQ(lights.candidates.size(), 2u);
  EXPECT_LT(lights.candidates[0].lightIndex, lights.candidates[1].lightIndex);
  for (const ShadowCandidate& c : lights.candidates) {
    if (c.entity == first) {
      EXPECT_EQ(c.lightIndex, IndexOf(lights, {0, 1.7f, -5}));
      EXPECT_EQ(c.spot, 0);
      // From the camera at z = 5 to the light at z = -5 is 10 m, less its range of 4; the spot at
      // z = -15 gives 20 - 4.
      EXPECT_FLOAT_EQ(c.distanceMinusRange, 10.0f - 4.0f);
    } else {
      EXPECT_EQ(c.entity, second);
      EXPECT_EQ(c.lightIndex, IndexOf(lights, {0, 1.7f, -15}));
      EXPECT_EQ(c.spot, 1);
      EXPECT_FLOAT_EQ(c.distanceMinusRange, 20.0f - 4.0f);
      EXPECT_FLOAT_EQ(c.outerAngle, 0.5f);
    }
  }

  EXPECT_TRUE(Gather({0.003f, /*shadows=*/false}).candidates.empty());
}

TEST_F(FrameLightsTest, LightsWithBrokenTransformsOrColoursAreLeftOut) {
  struct Case {
    const char* what;
    LightKind type;
    glm::vec3 position;
    glm::vec3 scale;
    glm::vec3 color;
    float intensity;
  };
  const Case bad[] = {
      {"scale 0: no direction", LightKind::Point, {0, 1, 0}, glm::vec3(0.0f), glm::vec3(1.0f), 1.0f},
      {"position not finite", LightKind::Point, {kInf, 1, 0}, glm::vec3(1.0f), glm::vec3(1.0f), 1.0f},
      {"position NaN", LightKind::Spot, {kNaN, 1, 0}, glm::vec3(1.0f), glm::vec3(1.0f), 1.0f},
      {"negative intensity", LightKind::Point, {0, 1, 0}, glm::vec3(1.0f), glm::vec3(1.0f), -1.0f},
      {"infinite intensity", LightKind::Area, {0, 1, 0}, glm::vec3(1.0f), glm::vec3(1.0f), kInf},
      {"NaN colour", LightKind::Point, {0, 1, 0}, glm::vec3(1.0f), glm::vec3(kNaN, 1, 1), 1.0f},
      {"sun with scale 0", LightKind::Sun, {0, 0, 0}, glm::vec3(0.0f), glm::vec3(1.0f), 1.0f},
      {"sun with a NaN colour", LightKind::Sun, {0, 0, 0}, glm::vec3(1.0f), glm::vec3(kNaN), 1.0f},
  };
  // The broken lights share one scene with the good ones, so the test also shows that they do not
  // disturb their neighbours.
  for (const Case& c : bad) {
    Light light;
    light.color = c.color;
    light.intensity = c.intensity;
    Add(c.type, c.position, light, glm::quat(1, 0, 0, 0), c.scale);
  }
  Light good;
  const Entity kept = Add(LightKind::Point, {0, 1, -1}, good);
  Light sun;
  sun.intensity = 2.0f;
  Add(LightKind::Sun, {0, 0, 0}, sun);  // the bad suns above do not take its place

  const FrameLights lights = Gather();
  ASSERT_EQ(lights.list.size(), 1u);
  EXPECT_EQ(lights.candidates.size(), 1u);
  EXPECT_EQ(lights.candidates[0].entity, kept);
  EXPECT_TRUE(lights.sun.present);
  // The value identifies the sun: the one with scale 0 would give 1 and the other broken one NaN.
  EXPECT_EQ(lights.sun.color, glm::vec3(2.0f));
  EXPECT_TRUE(std::isfinite(lights.list[0].posRange.w));
}

}  // namespace
}  // namespace qv
