// Lights and shadows on a real context: the cluster build against the CPU's formulas, and small
// pictures of sun, point, spot and area light shadows, plus one reference picture.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <stb_image.h>
#include <stb_image_write.h>

#include <glm/geometric.hpp>
#include <glm/gtx/quaternion.hpp>

#include "render/Clusters.h"
#include "render/core/Material.h"
#include "render/core/Mesh.h"
#include "render/Renderer.h"
#include "render/frame/ClusterGrid.h"
#include "scene/Camera.h"
#include "scene/Scene.h"
#include "tests/render/gpu/GpuTestWindow.h"
#include "tests/render/gpu/ReferencePicture.h"
#include "tests/support/CaptureStderr.h"

namespace qv {
namespace {

GLenum GlError() {
  static const auto getError = test::TestFunction<PFNGLGETERRORPROC>("glGetError");
  return getError();
}

// ---- Clusters -----------------------------------------------------------------------------

struct ClusterReadback {
  std::vector<glm::uvec2> ranges;
  std::vector<uint32_t> indices;

  std::vector<uint32_t> Lights(uint32_t cluster) const {
    const glm::uvec2 r = ranges[cluster];
    return std::vector<uint32_t>(indices.begin() + r.x, indices.begin() + r.x + r.y);
  }
};

ClusterReadback Read(const LightClusters& clusters) {
  ClusterReadback out;
  out.ranges.resize(ClusterGrid::kClusters);
  out.indices.resize(static_cast<size_t>(ClusterGrid::kClusters) * ClusterGrid::kMaxLightsPerCluster);
  gl::glBindBuffer(GL_SHADER_STORAGE_BUFFER, clusters.ClusterBuffer());
  gl::glGetBufferSubData(GL_SHADER_STORAGE_BUFFER, 0, out.ranges.size() * 8, out.ranges.data());
  gl::glBindBuffer(GL_SHADER_STORAGE_BUFFER, clusters.IndexBuffer());
  gl::glGetBufferSubData(GL_SHADER_STORAGE_BUFFER, 0, out.indices.size() * 4, out.indices.data());
  return out;
}

GpuLight LightAt(glm::vec3 p, float radius) {
  GpuLight light;
  light.posRange = glm::vec4(p, radius);
  return light;
}

// Every cluster's list equals the CPU's evaluation of the same formulas.
void ExpectMatchesCpu(const ClusterReadback& gpu, const std::vector<GpuLight>& lights, float nearPlane, float farPlane,
                      glm::vec2 tanHalf, glm::vec2 orthoHalf) {
  std::vector<glm::vec4> spheres;
  for (const GpuLight& l : lights) spheres.push_back(l.posRange);  // identity view
  const ClusterDepths depths = MakeClusterDepths(nearPlane, farPlane);
  int mismatches = 0;
  for (uint32_t c = 0; c < ClusterGrid::kClusters && mismatches < 5; ++c) {
    EXPECT_EQ(gpu.ranges[c].x, c * ClusterGrid::kMaxLightsPerCluster);
    const std::vector<uint32_t> expected = ClusterLights(c, spheres, depths, tanHalf, orthoHalf);
    if (gpu.Lights(c) != expected) {
      ++mismatches;
      ADD_FAILURE() << "cluster " << c << ": " << gpu.Lights(c).size() << " lights, CPU " << expected.size();
    }
  }
}

TEST(LightClustersGpu, ListsMatchTheFormulasForPerspectiveAndOrthographicViews) {
  LightClusters clusters;
  ASSERT_TRUE(clusters.Compile());
  const glm::vec2 tanHalf(0.7f * 16.0f / 9.0f, 0.7f);
  std::vector<GpuLight> lights = {
      LightAt({-1.0f, 0.0f, -5.0f}, 1.0f),  // touches column 8's x = 0 side exactly
      LightAt({3.0f, 1.0f, -20.0f}, 4.0f), LightAt({-30.0f, -5.0f, -90.0f}, 12.0f),
      LightAt({0.0f, 0.0f, 2.0f}, 1.0f),    // behind the camera
      LightAt({0.5f, -0.3f, -0.2f}, 0.5f),  // reaching past the near plane
  };
  clusters.Build(lights, glm::mat4(1.0f), tanHalf, glm::vec2(0.0f), 0.1f, 300.0f);
  EXPECT_FLOAT_EQ(clusters.Near(), 0.1f);
  EXPECT_NEAR(clusters.DepthScale(), 24.0f / std::log(3000.0f), 1e-5f);
  const ClusterReadback gpu = Read(clusters);
  ExpectMatchesCpu(gpu, lights, 0.1f, 300.0f, tanHalf, glm::vec2(0.0f));
  // The touching sphere is listed in the cluster whose box it only touches.
  const ClusterDepths depths = MakeClusterDepths(0.1f, 300.0f);
  const uint32_t slice = static_cast<uint32_t>(std::log(5.0f / 0.1f) * depths.scale);
  const uint32_t touched = (slice * ClusterGrid::kRows + 4) * ClusterGrid::kColumns + 8;
  const std::vector<uint32_t> listed = gpu.Lights(touched);
  EXPECT_NE(std::find(listed.begin(), listed.end(), 0u), listed.end());

  // Orthographic: every slice of a column has the same x-y extent, from orthoHalf alone.
  const glm::vec2 orthoHalf(8.0f, 4.5f);
  clusters.Build(lights, glm::mat4(1.0f), glm::vec2(0.0f), orthoHalf, 0.0f, 0.05f);
  EXPECT_FLOAT_EQ(clusters.Near(), 0.05f) << "near at least 0.05";
  EXPECT_FLOAT_EQ(clusters.Far(), 0.1f) << "far at least twice near";
  clusters.Build(lights, glm::mat4(1.0f), glm::vec2(0.0f), orthoHalf, 0.1f, 100.0f);
  ExpectMatchesCpu(Read(clusters), lights, 0.1f, 100.0f, glm::vec2(0.0f), orthoHalf);
  const ClusterBox nearBox = ClusterBoxOf(3, depths, glm::vec2(0.0f), orthoHalf);
  const ClusterBox farBox = ClusterBoxOf(3 + 23 * 144, depths, glm::vec2(0.0f), orthoHalf);
  EXPECT_EQ(glm::vec2(nearBox.min), glm::vec2(farBox.min));
  EXPECT_EQ(glm::vec2(nearBox.max), glm::vec2(farBox.max));
  clusters.Release();
}

TEST(LightClustersGpu, AClusterKeepsTheFirst256LightsAndAnEmptyListListsNothing) {
  LightClusters clusters;
  ASSERT_TRUE(clusters.Compile());
  std::vector<GpuLight> lights(257, LightAt({0.0f, 0.0f, -10.0f}, 1.0f));
  clusters.Build(lights, glm::mat4(1.0f), glm::vec2(1.0f), glm::vec2(0.0f), 0.1f, 300.0f);
  const ClusterReadback full = Read(clusters);
  const uint32_t at = ClusterAt({0.5f, 0.5f}, 10.0f, MakeClusterDepths(0.1f, 300.0f));
  const std::vector<uint32_t> listed = full.Lights(at);
  ASSERT_EQ(listed.size(), 256u);
  for (uint32_t i = 0; i < 256; ++i) EXPECT_EQ(listed[i], i);

  clusters.Build({}, glm::mat4(1.0f), glm::vec2(1.0f), glm::vec2(0.0f), 0.1f, 300.0f);
  const ClusterReadback empty = Read(clusters);
  for (uint32_t c = 0; c < ClusterGrid::kClusters; ++c) ASSERT_EQ(empty.ranges[c].y, 0u) << c;
  EXPECT_EQ(GlError(), static_cast<GLenum>(GL_NO_ERROR));
  clusters.Release();
}

// ---- Pictures -----------------------------------------------------------------------------

constexpr glm::ivec2 kSize{64, 48};

class LightPictures : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(renderer.Init());
    renderer.settings.aa = AntiAliasing::Off;
    renderer.settings.contact_shadows = false;
    scene.settings.ambient = 0.05f;
    scene.settings.fogDensity = 0.0f;
    grey->roughness = 1.0f;
    grey->baseColor = {0.7f, 0.7f, 0.7f, 1.0f};
  }
  void TearDown() override { renderer.Shutdown(); }

  Entity Box(glm::vec3 position, glm::vec3 half) {
    const Entity e = scene.CreateEntity("box", Transform{position});
    MeshRenderer r;
    r.parts.push_back({Mesh::MakeBox(half, 1.0f), grey});
    scene.registry.Emplace<MeshRenderer>(e, std::move(r));
    return e;
  }
  Entity AddLight(LightKind type, glm::vec3 position, glm::vec3 facing, Light light = {}) {
    light.type = type;
    Transform t{position};
    // -Z turned onto `facing`.
    t.rotation = glm::rotation(glm::vec3(0, 0, -1), glm::normalize(facing));
    const Entity e = scene.CreateEntity("light", t);
    scene.registry.Emplace<Light>(e, light);
    return e;
  }
  // A wall with a small box before it and a point light before the box, seen from the side: the
  // box's shadow falls on the wall at (0, 1, -3), the wall is lit at (1.8, 1, -3).
  void WallBehindABoxUnderAPointLight() {
    Box({0, 1, -3.1f}, {6, 3, 0.1f});
    Box({0, 1, -1.5f}, {0.25f, 0.25f, 0.25f});
    Light point;
    point.intensity = 60.0f;
    point.range = 12.0f;
    AddLight(LightKind::Point, {0, 1, 0}, {0, 0, -1}, point);
    LookAt({2.5f, 2.5f, 0.5f}, {0, 1, -3});
  }
  void LookAt(glm::vec3 from, glm::vec3 at) {
    const glm::vec3 d = glm::normalize(at - from);
    camera.position = from;
    camera.yaw = glm::degrees(std::atan2(d.z, d.x));
    camera.pitch = glm::degrees(std::asin(d.y));
  }
  // Renders a few frames (the cascades settle) and returns the picture.
  std::vector<unsigned char> Picture(int frames = 3) {
    scene.UpdateWorldTransforms();
    for (int i = 0; i < frames; ++i) renderer.Render(scene, camera, kSize, 1.0f / 60.0f);
    EXPECT_EQ(GlError(), static_cast<GLenum>(GL_NO_ERROR));
    return renderer.ReadOutputPixels(kSize);
  }
  // Luminance of the picture where a world point lands.
  float At(const std::vector<unsigned char>& picture, glm::vec3 world) const {
    const glm::vec4 clip = camera.Projection(float(kSize.x) / kSize.y) * camera.View() * glm::vec4(world, 1.0f);
    const glm::vec2 ndc = glm::vec2(clip) / clip.w;
    const int x = std::clamp(static_cast<int>((ndc.x * 0.5f + 0.5f) * kSize.x), 0, kSize.x - 1);
    const int y = std::clamp(static_cast<int>((ndc.y * 0.5f + 0.5f) * kSize.y), 0, kSize.y - 1);
    const unsigned char* p = &picture[(static_cast<size_t>(y) * kSize.x + x) * 3];
    return 0.2126f * p[0] + 0.7152f * p[1] + 0.0722f * p[2];
  }

  Renderer renderer;
  Scene scene;
  Camera camera;
  std::shared_ptr<Material> grey = std::make_shared<Material>();
};

TEST_F(LightPictures, TheSunCastsABoxsShadowOnTheFloorOnlyWithShadowsOn) {
  Box({0, -0.5f, 0}, {20, 0.5f, 20});
  Box({0, 1.5f, 0}, {0.5f, 0.5f, 0.5f});
  Light sun;
  sun.intensity = 3.0f;
  AddLight(LightKind::Sun, {0, 0, 0}, {1, -1, 0}, sun);  // the shadow falls 1.5 m towards +X
  LookAt({-2, 6, 6}, {1, 0, 0});
  const glm::vec3 shadowed(1.5f, 0, 0), lit(1.5f, 0, 3.0f);
  const std::vector<unsigned char> on = Picture();
  EXPECT_LE(At(on, shadowed), 0.6f * At(on, lit)) << At(on, shadowed) << " vs " << At(on, lit);
  EXPECT_GT(renderer.Report().stats.draws, 1u);

  renderer.settings.fast_shadows = true;  // one filtered lookup instead of the soft filter
  const std::vector<unsigned char> fast = Picture();
  EXPECT_LE(At(fast, shadowed), 0.6f * At(fast, lit));
  renderer.settings.fast_shadows = false;

  renderer.settings.shadows = false;
  const std::vector<unsigned char> off = Picture();
  EXPECT_GT(At(off, shadowed), 0.9f * At(off, lit));
  renderer.settings.shadows = true;
  renderer.settings.sun_shadows = false;
  const std::vector<unsigned char> noSun = Picture();
  EXPECT_GT(At(noSun, shadowed), 0.9f * At(noSun, lit));
}

// The sun map and the local lights' atlas are made by the first frame that draws into them and
// the sun map goes with the sun's shadows; that first frame already shows the shadow.
TEST_F(LightPictures, ShadowMapsExistOnlyWhileAFrameDrawsIntoThem) {
  Box({0, -0.5f, 0}, {20, 0.5f, 20});
  Box({0, 1.5f, 0}, {0.5f, 0.5f, 0.5f});
  Light sun;
  sun.intensity = 3.0f;
  AddLight(LightKind::Sun, {0, 0, 0}, {1, -1, 0}, sun);
  LookAt({-2, 6, 6}, {1, 0, 0});
  const glm::vec3 shadowed(1.5f, 0, 0), lit(1.5f, 0, 3.0f);
  const ShadowPass& maps = renderer.ShadowsForTests();
  EXPECT_EQ(maps.SunTexture(), 0u);
  EXPECT_EQ(maps.AtlasTexture(), 0u);

  renderer.settings.shadows = false;
  const std::vector<unsigned char> off = Picture(1);
  EXPECT_GT(At(off, shadowed), 0.9f * At(off, lit));
  EXPECT_EQ(maps.SunTexture(), 0u);
  EXPECT_EQ(maps.AtlasTexture(), 0u);

  renderer.settings.shadows = true;
  const std::vector<unsigned char> first = Picture(1);
  EXPECT_LE(At(first, shadowed), 0.6f * At(first, lit)) << At(first, shadowed) << " vs " << At(first, lit);
  EXPECT_NE(maps.SunTexture(), 0u);
  EXPECT_EQ(maps.AtlasTexture(), 0u) << "no local light casts a shadow yet";

  Light point;
  point.intensity = 5.0f;
  point.range = 8.0f;
  AddLight(LightKind::Point, {-1, 3, -1}, {0, -1, 0}, point);
  Picture(1);
  EXPECT_EQ(renderer.Report().stats.shadow_faces, 6u);
  EXPECT_NE(maps.AtlasTexture(), 0u);

  renderer.settings.sun_shadows = false;
  const std::vector<unsigned char> noSun = Picture(1);
  EXPECT_GT(At(noSun, shadowed), 0.9f * At(noSun, lit));
  EXPECT_EQ(maps.SunTexture(), 0u);
}

TEST_F(LightPictures, TheSunsKeptCascadesShowStillBoxesWhileAMovingBoxsShadowFollowsIt) {
  Box({0, -0.5f, 0}, {20, 0.5f, 20});
  Box({-2, 1.5f, 0}, {0.5f, 0.5f, 0.5f});
  const Entity moving = Box({2, 1.5f, 0}, {0.5f, 0.5f, 0.5f});
  Light sun;
  sun.intensity = 3.0f;
  AddLight(LightKind::Sun, {0, 0, 0}, {1, -1, 0}, sun);  // shadows fall 1.5 m towards +X
  LookAt({0, 8, 8}, {0, 0, 0});
  const glm::vec3 stillShadow(-0.5f, 0, 0);
  const auto shadowOf = [](glm::vec3 box) { return glm::vec3(box.x + 1.5f, 0.0f, box.z); };
  // At rest long enough for every cascade to be kept.
  for (int i = 0; i < 14; ++i) Picture();
  const std::vector<unsigned char> kept = Picture();
  EXPECT_LE(At(kept, stillShadow), 0.6f * At(kept, {-0.5f, 0, 2.5f}));
  EXPECT_LE(At(kept, shadowOf({2, 0, 0})), 0.6f * At(kept, shadowOf({2, 0, 2})));

  // The box walks along Z: its shadow follows it every frame, the still box's stays.
  for (float z : {0.7f, 1.4f, 2.1f}) {
    scene.registry.Get<Transform>(moving).position.z = z;
    scene.UpdateWorldTransforms();
    renderer.Render(scene, camera, kSize, 1.0f / 60.0f);
    const std::vector<unsigned char> frame = renderer.ReadOutputPixels(kSize);
    const float now = At(frame, shadowOf({2, 0, z})), before = At(frame, shadowOf({2, 0, z - 0.7f - 0.4f}));
    EXPECT_LE(now, 0.6f * before) << "z " << z << ": " << now << " vs " << before;
    EXPECT_EQ(At(frame, stillShadow), At(kept, stillShadow)) << "z " << z;
  }

  // At rest again and kept: the same picture as cascades drawn afresh.
  for (int i = 0; i < 14; ++i) Picture();
  const std::vector<unsigned char> cached = Picture();
  renderer.settings.shadow_cache = false;
  const std::vector<unsigned char> fresh = Picture();
  EXPECT_EQ(cached, fresh);
}

TEST_F(LightPictures, APointLightShadowsAWallAndItsTilesAreKeptOnceAtRest) {
  WallBehindABoxUnderAPointLight();
  const std::vector<unsigned char> picture = Picture();
  EXPECT_EQ(renderer.Report().stats.shadow_faces, 6u);
  EXPECT_EQ(renderer.Report().stats.lights, 1u);
  const float shadow = At(picture, {0, 1, -3}), lit = At(picture, {1.8f, 1, -3});
  EXPECT_LE(shadow, 0.5f * lit) << shadow << " vs " << lit;

  // Once the casters have been at rest for 30 frames the tiles are drawn once more, then kept;
  // with the cache off all six are drawn every frame.
  for (int i = 0; i < 12; ++i) Picture();
  EXPECT_EQ(renderer.Report().stats.shadow_redraws, 0u);
  EXPECT_EQ(renderer.Report().stats.shadow_faces, 6u);
  renderer.settings.shadow_cache = false;
  Picture();
  EXPECT_EQ(renderer.Report().stats.shadow_redraws, 6u);
}

// The atlas is only as many rows high as its tiles need; when more lights take tiles it grows,
// and the tiles it kept from before show the same shadow as tiles drawn afresh.
TEST_F(LightPictures, TheAtlasGrowsByRowsAndKeepsTheTilesItHolds) {
  WallBehindABoxUnderAPointLight();
  const ShadowPass& maps = renderer.ShadowsForTests();
  for (int i = 0; i < 12; ++i) Picture();
  EXPECT_EQ(renderer.Report().stats.shadow_redraws, 0u);
  EXPECT_EQ(maps.AtlasRows(), 1);

  // Three more point lights: 24 tiles over three rows, so four rows; the first light's six
  // tiles are kept, not drawn again.
  Light point;
  point.intensity = 5.0f;
  point.range = 12.0f;
  for (glm::vec3 at : {glm::vec3(-4, 1, 0), glm::vec3(4, 1, 0), glm::vec3(0, 3, 2)})
    AddLight(LightKind::Point, at, {0, 0, -1}, point);
  const std::vector<unsigned char> grown = Picture(1);
  EXPECT_EQ(renderer.Report().stats.shadow_faces, 24u);
  EXPECT_EQ(renderer.Report().stats.shadow_redraws, 18u);
  EXPECT_EQ(maps.AtlasRows(), 4);
  const float shadow = At(grown, {0, 1, -3}), lit = At(grown, {1.8f, 1, -3});
  EXPECT_LE(shadow, 0.5f * lit) << shadow << " vs " << lit;
  renderer.settings.shadow_cache = false;
  EXPECT_EQ(grown, Picture(1));
  EXPECT_EQ(maps.AtlasRows(), 4);
}

TEST_F(LightPictures, ASpotLightsItsConeAndItsOneTile) {
  Box({0, -0.5f, 0}, {20, 0.5f, 20});
  Light spot;
  spot.intensity = 80.0f;
  spot.range = 10.0f;
  spot.outerAngle = 0.3f;
  spot.innerAngle = 0.2f;
  AddLight(LightKind::Spot, {0, 3, 0}, {0, -1, 0}, spot);
  LookAt({0, 6, 5}, {0, 0, 0});
  const std::vector<unsigned char> picture = Picture();
  EXPECT_EQ(renderer.Report().stats.shadow_faces, 1u);
  EXPECT_GT(At(picture, {0, 0, 0}), 4.0f * At(picture, {2.5f, 0, 0}) + 10.0f);
}

TEST_F(LightPictures, AnAreaLightLightsAndShadowsOnlyInFrontOfItsEmittingSide) {
  Box({0, 1, -3.1f}, {6, 3, 0.1f});  // in front
  Box({0, 1, 3.1f}, {6, 3, 0.1f});   // behind
  Box({0, 1, -2.5f}, {1.0f, 1.0f, 0.2f});
  Light area;
  area.intensity = 40.0f;
  area.range = 12.0f;
  area.areaWidth = 0.2f;
  area.areaHeight = 0.2f;
  AddLight(LightKind::Area, {0, 1, 0}, {0, 0, -1}, area);
  LookAt({4.5f, 1.0f, -1.0f}, {0, 1, -3});
  const std::vector<unsigned char> front = Picture();
  EXPECT_EQ(renderer.Report().stats.shadow_faces, 6u);
  const float shadow = At(front, {0, 1, -3}), lit = At(front, {2.5f, 1, -3});
  EXPECT_LE(shadow, 0.5f * lit) << shadow << " vs " << lit;
  LookAt({2.5f, 2.5f, -0.5f}, {0, 1, 3});
  const std::vector<unsigned char> back = Picture();
  EXPECT_LT(At(back, {1.0f, 1, 3}), 0.25f * lit);
}

size_t Count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// Unusable shadow settings (as a script or a hand-edited file gives them), a light with scale 0,
// a spot whose range is inside the shadow near plane and 300 lights over one cluster: one
// warning per value, and every frame draws without a GL error.
TEST_F(LightPictures, BadLightsAndShadowSettingsDrawWithOneWarningEach) {
  Box({0, -0.5f, 0}, {20, 0.5f, 20});
  Box({0, 0.5f, 0}, {0.5f, 0.5f, 0.5f});
  Light sun;
  AddLight(LightKind::Sun, {0, 0, 0}, {0.3f, -1, 0.2f}, sun);
  Light flat;
  flat.range = 5.0f;
  const Entity squashed = AddLight(LightKind::Point, {1, 1, 1}, {0, 0, -1}, flat);
  scene.registry.Get<Transform>(squashed).scale = glm::vec3(0.0f);
  Light tiny;
  tiny.type = LightKind::Spot;
  tiny.range = 0.01f;
  AddLight(LightKind::Spot, {0, 2, 0}, {0, -1, 0}, tiny);
  Light many;
  many.range = 3.0f;
  many.intensity = 0.5f;
  for (int i = 0; i < 300; ++i) AddLight(LightKind::Point, {0.001f * i, 0.5f, 1.0f}, {0, 0, -1}, many);
  LookAt({0, 3, 5}, {0, 0, 0});

  test::CaptureStderr err;
  for (int value : {-5, 1000000}) {
    renderer.settings.shadow_resolution = value;
    Picture();
    Picture();
  }
  renderer.settings.shadow_resolution = 2048;
  renderer.settings.shadow_distance = 0.0f;
  Picture();
  Picture();
  const std::string log = err.Text();
  EXPECT_EQ(Count(log, "shadow_resolution -5 "), 1u) << log;
  EXPECT_EQ(Count(log, "shadow_resolution 1000000 "), 1u) << log;
  EXPECT_EQ(Count(log, "shadow_distance 0 "), 1u) << log;
  EXPECT_EQ(Count(log, "warn"), 3u) << log;
  EXPECT_EQ(renderer.Report().stats.lights, 1u + 300u + 1u) << "the squashed light is left out";
  EXPECT_EQ(renderer.Report().stats.shadow_faces, 60u) << "ten of the 300 point lights, the tiny spot none";
}

// One picture with every kind of light and shadow: drawn the same twice, and like the stored
// reference (written with QV_UPDATE_GOLDEN=1, looked at before it is committed).
TEST_F(LightPictures, TwoRunsAreIdenticalAndMatchTheReferencePicture) {
  Box({0, -0.5f, 0}, {20, 0.5f, 20});
  Box({0, 1, -3.1f}, {6, 3, 0.1f});
  Box({-1, 0.5f, -1}, {0.5f, 0.5f, 0.5f});
  Box({1.5f, 0.4f, 0.5f}, {0.4f, 0.4f, 0.4f});
  Light sun;
  sun.intensity = 2.0f;
  AddLight(LightKind::Sun, {0, 0, 0}, {0.6f, -1, -0.4f}, sun);
  Light point;
  point.color = {1.0f, 0.5f, 0.2f};
  point.intensity = 30.0f;
  point.range = 8.0f;
  AddLight(LightKind::Point, {1, 1.5f, -1.5f}, {0, 0, -1}, point);
  Light spot;
  spot.color = {0.3f, 0.6f, 1.0f};
  spot.intensity = 60.0f;
  spot.outerAngle = 0.4f;
  spot.innerAngle = 0.3f;
  AddLight(LightKind::Spot, {-2, 3, 1}, {0.3f, -1, -0.2f}, spot);
  LookAt({3, 4, 6}, {0, 0.5f, -1});
  const std::vector<unsigned char> first = Picture();
  const std::vector<unsigned char> second = Picture();
  EXPECT_TRUE(first == second) << "two runs of the same frames differ";

  if (!test::ExpectLikeReference("lights", first, kSize)) GTEST_SKIP() << "reference written";
}

}  // namespace
}  // namespace qv
