// The Vulkan renderer's ray tracing under validation: the ray-scene upload (once a frame, whole
// only when the geometry changes or the skinned tail outgrows it, the texture array), the path
// tracer's accumulation and parameters, the GI probes (grid, log line, hysteresis, refits,
// relocation, counts), the limits and the bad levels. Any validation message fails the test.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "render/core/Material.h"
#include "render/core/Mesh.h"
#include "render/core/Texture.h"
#include "scene/Camera.h"
#include "scene/Scene.h"
#include "tests/support/CaptureStderr.h"
#include "tests/vk/gpu/VkTestSupport.h"
#include "vk/VkRenderer.h"

namespace qv {
namespace {

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

std::shared_ptr<Material> Plain(glm::vec4 color = glm::vec4(0.8f, 0.8f, 0.8f, 1.0f)) {
  auto material = std::make_shared<Material>();
  material->baseColor = color;
  return material;
}

class RayTracing : public test::VulkanRendererTest {
 public:
  // A small window: every path-traced frame traces each of its pixels.
  static void SetUpTestSuite() { StartRenderer(96, 60); }

 protected:
  void SetUp() override {
    VulkanRendererTest::SetUp();
    renderer_->StartLevel();
    renderer_->SetRtBufferLimit(ctx_->properties.limits.maxStorageBufferRange);
    renderer_->settings = {};
    renderer_->settings.aa = AntiAliasing::Off;
    renderer_->settings.ssao = false;
    renderer_->settings.shadows = false;
    renderer_->settings.sun_shadows = false;
    camera_.position = {5.0f, 2.0f, 14.0f};
  }

  /// A room of boxes spanning 0..10 x 0..4 x 0..10 m and a sun.
  static void Room(Scene& scene) {
    const auto floor = Mesh::MakeBox(glm::vec3(5.0f, 0.05f, 5.0f), 1.0f);
    Box(scene, "floor", {5.0f, 0.05f, 5.0f}, floor, Plain());
    const auto wall = Mesh::MakeBox(glm::vec3(0.1f, 2.0f, 5.0f), 1.0f);
    Box(scene, "red wall", {0.1f, 2.0f, 5.0f}, wall, Plain({0.8f, 0.1f, 0.1f, 1.0f}));
    Box(scene, "white wall", {9.9f, 2.0f, 5.0f}, wall, Plain());
    Transform sunAt;
    sunAt.rotation = glm::quat(glm::vec3(-1.0f, 0.3f, 0.0f));
    const Entity sun = scene.CreateEntity("Sun", sunAt);
    Light& light = scene.registry.Emplace<Light>(sun);
    light.type = LightKind::Sun;
    light.intensity = 3.0f;
  }

  /// A frame that only runs the path tracer at `size` (the picture is not shown). The ray scene
  /// is the last frame's: the upload runs once a rendered frame.
  const vk::Image* TraceAt(Scene& scene, VkExtent2D size, const VkRenderer::RtInputs& in = {}) {
    scene.UpdateWorldTransforms();
    if (!ctx_->BeginFrame()) return nullptr;
    const vk::Image* image = renderer_->PathTrace(ctx_->CommandBuffer(), scene, camera_, size, in);
    RecordClear(0, 0, 0);
    ctx_->EndFrame();
    return image;
  }

  Camera camera_;
};

TEST_F(RayTracing, TheSceneUploadsOnceAFrameAndWholeOnlyWhenItsGeometryChanges) {
  Scene scene;
  Room(scene);
  renderer_->settings.gi = true;
  const VkRenderer::RtUploadCounts start = renderer_->RtCounts();
  Frame(scene, camera_);
  EXPECT_EQ(renderer_->RtCounts().builds, start.builds + 1);
  EXPECT_EQ(renderer_->RtCounts().fullUploads, start.fullUploads + 1);
  // A second call in the same frame (the path tracer and the probes both ask) is the first's.
  renderer_->UploadRayScene(VK_NULL_HANDLE, scene);
  EXPECT_EQ(renderer_->RtCounts().builds, start.builds + 1);

  // A still level uploads its top level alone: nodes, indices, instances and materials.
  for (int i = 0; i < 3; ++i) Frame(scene, camera_);
  const RayScene& rays = renderer_->Rays();
  const uint64_t topLevel = rays.TopNodes().size() * sizeof(BvhNode) + rays.TopIndices().size() * 4 +
                            rays.Instances().size() * sizeof(RtInstance) + rays.Materials().size() * sizeof(RtMaterial);
  EXPECT_EQ(renderer_->RtCounts().builds, start.builds + 4);
  EXPECT_EQ(renderer_->RtCounts().fullUploads, start.fullUploads + 1);
  EXPECT_EQ(renderer_->RtCounts().tailUploads, start.tailUploads);
  EXPECT_EQ(renderer_->RtCounts().frameBytes, topLevel);

  // A new level starts over: version -1 never matches.
  renderer_->StartLevel();
  Frame(scene, camera_);
  EXPECT_EQ(renderer_->RtCounts().fullUploads, start.fullUploads + 2);
}

TEST_F(RayTracing, ASkinnedMeshCopiesItsTailEachFrameAndAFullUploadWhenItOutgrowsIt) {
  Scene scene;
  Room(scene);
  const Entity joint = scene.CreateEntity("joint", Transform{{5, 1, 5}});
  auto skinnedBox = [](float size) {
    auto mesh = Mesh::MakeBox(glm::vec3(size), 1.0f);
    std::vector<Vertex> vertices = mesh->Vertices();
    for (Vertex& v : vertices) v.weights = {1, 0, 0, 0};
    return std::make_shared<Mesh>(std::move(vertices), std::vector<uint32_t>(mesh->Indices()));
  };
  const Entity body = Box(scene, "body", {}, skinnedBox(0.3f), Plain());
  Skin skin;
  skin.joints.push_back(joint);
  scene.registry.Emplace<Skin>(body, skin);
  renderer_->settings.gi = true;

  Frame(scene, camera_);
  const VkRenderer::RtUploadCounts first = renderer_->RtCounts();
  const size_t capacity = renderer_->Rays().Triangles().size();
  for (int i = 0; i < 3; ++i) {
    scene.registry.Get<Transform>(joint).position.x += 0.5f;
    Frame(scene, camera_);
  }
  EXPECT_EQ(renderer_->RtCounts().fullUploads, first.fullUploads);
  EXPECT_EQ(renderer_->RtCounts().tailUploads, first.tailUploads + 3);

  // Three more skinned boxes: 36 more triangles than the tail's room of twice 12.
  for (int i = 0; i < 3; ++i) {
    const Entity more = Box(scene, "more", {}, skinnedBox(0.2f), Plain());
    scene.registry.Emplace<Skin>(more, skin);
  }
  Frame(scene, camera_);
  EXPECT_EQ(renderer_->RtCounts().fullUploads, first.fullUploads + 1);
  EXPECT_GT(renderer_->Rays().Triangles().size(), capacity + 12);
  Frame(scene, camera_);
  EXPECT_EQ(renderer_->RtCounts().fullUploads, first.fullUploads + 1);
  EXPECT_TRUE(renderer_->GiActive());
}

TEST_F(RayTracing, TheTextureArrayHasALayerPerTextureAndOneWhiteLayerWithout) {
  Scene scene;
  Room(scene);
  renderer_->settings.gi = true;
  Frame(scene, camera_);
  EXPECT_EQ(renderer_->RtTextureLayers(), 1u);
  const uint32_t builds = renderer_->RtCounts().textureBuilds;

  const auto box = Mesh::MakeBox(glm::vec3(0.5f), 1.0f);
  for (int i = 0; i < 3; ++i) {
    auto material = Plain();
    material->baseColorTexture = Texture::MakeSolid(glm::vec4(0.2f * i, 0.5f, 0.5f, 1.0f), true);
    Box(scene, "textured", {2.0f + 2.0f * i, 1.0f, 5.0f}, box, material);
  }
  Frame(scene, camera_);
  EXPECT_EQ(renderer_->RtTextureLayers(), 3u);
  Frame(scene, camera_);
  EXPECT_EQ(renderer_->RtCounts().textureBuilds, builds + 1);  // rebuilt once, for the new list
}

TEST_F(RayTracing, AboveTheLayerCapTexturesAreTracedWithoutTheirsAfterOneWarning) {
  Scene scene;
  Room(scene);
  const auto box = Mesh::MakeBox(glm::vec3(0.02f), 1.0f);
  for (int i = 0; i < 300; ++i) {
    auto material = Plain();
    material->baseColorTexture = Texture::MakeSolid(glm::vec4(i / 300.0f, 0.5f, 0.5f, 1.0f), true);
    Box(scene, "speck", {0.05f * i, 3.0f, 5.0f}, box, material);
  }
  renderer_->settings.gi = true;
  test::CaptureStderr err;
  Frame(scene, camera_);
  Frame(scene, camera_);
  EXPECT_EQ(renderer_->RtTextureLayers(), 256u);
  EXPECT_EQ(Count(err.Text(), "more than 256 textures"), 1u) << err.Text();
  EXPECT_TRUE(renderer_->GiActive());
}

TEST_F(RayTracing, TheAccumulationGrowsRestartsAndCapsAsTheViewAndTheLightsChange) {
  Scene scene;
  Room(scene);
  const Entity lamp = AddLight(scene, LightKind::Point, {1, 0.5f, 0.2f}, 20.0f, {5, 3, 5});
  renderer_->settings.path_tracing = true;
  renderer_->settings.path_bounces = 1;
  Frame(scene, camera_);
  EXPECT_EQ(renderer_->LastRtParams(0).uReset, 1);  // fresh images, or the last test's size
  for (int i = 0; i < 19; ++i) Frame(scene, camera_);
  EXPECT_EQ(renderer_->Accumulation().Samples(), 20);
  EXPECT_EQ(renderer_->LastRtParams(0).uReset, 0);
  EXPECT_EQ(renderer_->LastRtParams(0).uHistoryCap, 1e9f);
  EXPECT_EQ(renderer_->Report().stats.path_samples, 20);

  // A lamp's colour keeps 16 samples of history.
  scene.registry.Get<Light>(lamp).color = {0.2f, 0.5f, 1.0f};
  Frame(scene, camera_);
  EXPECT_EQ(renderer_->Accumulation().Samples(), 17);
  EXPECT_EQ(renderer_->LastRtParams(0).uHistoryCap, 16.0f);
  EXPECT_EQ(renderer_->LastRtParams(0).uReset, 0);
  Frame(scene, camera_);
  EXPECT_EQ(renderer_->LastRtParams(0).uHistoryCap, 1e9f);

  // Moving the camera starts over; so does a new size (fresh images).
  camera_.position.x += 0.5f;
  Frame(scene, camera_);
  EXPECT_EQ(renderer_->Accumulation().Samples(), 1);
  EXPECT_EQ(renderer_->LastRtParams(0).uReset, 1);
  Frame(scene, camera_);
  EXPECT_EQ(renderer_->LastRtParams(0).uReset, 0);
  TraceAt(scene, {48, 30});
  EXPECT_EQ(renderer_->LastRtParams(0).uReset, 1);
  EXPECT_EQ(renderer_->PathOutputImage().width, 48u);
  EXPECT_EQ(renderer_->Accumulation().Samples(), 1);
}

TEST_F(RayTracing, ThePathTracedPictureGetsLessNoisyAsSamplesAccumulate) {
  Scene scene;
  Room(scene);
  renderer_->settings.path_tracing = true;
  renderer_->settings.path_bounces = 3;
  // Noise as the mean step between neighbouring pixels, relative to the mean brightness (the
  // exposure may still be adapting).
  auto noiseAfter = [&](int frames) {
    for (int i = 1; i < frames; ++i) Frame(scene, camera_);
    std::vector<uint8_t> pixels;
    int width = 0;
    scene.UpdateWorldTransforms();
    if (!ctx_->BeginFrame()) return -1.0;
    renderer_->Render(scene, camera_, 1.0f / 60.0f);
    ctx_->SetCapture([&](std::vector<uint8_t> p, int w, int) {
      pixels = std::move(p);
      width = w;
    });
    ctx_->EndFrame();
    double steps = 0.0, sum = 0.0;
    for (size_t i = 0; i + 3 < pixels.size(); ++i) {
      sum += pixels[i];
      if ((i / 3 + 1) % static_cast<size_t>(width) != 0) steps += std::abs(pixels[i + 3] - pixels[i]);
    }
    return sum > 0.0 ? steps / sum : -1.0;
  };
  const double early = noiseAfter(4);
  ASSERT_EQ(renderer_->Accumulation().Samples(), 4);
  const double late = noiseAfter(60);
  ASSERT_EQ(renderer_->Accumulation().Samples(), 64);
  ASSERT_GT(early, 0.0);
  EXPECT_LT(late, 0.8 * early) << "4 samples " << early << ", 64 samples " << late;
}

TEST_F(RayTracing, BouncesAreClampedAndTheSunKeepsADisc) {
  Scene scene;
  Room(scene);
  struct Case {
    int setting;
    int used;
  };
  for (const Case c : {Case{40, 16}, Case{0, 1}, Case{3, 3}}) {
    renderer_->settings.path_bounces = c.setting;
    VkRenderer::RtInputs in;
    in.sunAngle = 0.0f;
    ASSERT_NE(TraceAt(scene, {32, 20}, in), nullptr);
    EXPECT_EQ(renderer_->LastRtParams(0).uMaxBounces, c.used) << c.setting;
    EXPECT_FLOAT_EQ(renderer_->LastRtParams(0).uSunCosAngle, std::cos(0.0047f));
  }
}

TEST_F(RayTracing, APathTracedFrameReplacesTheRasterEvenInAnEmptyLevel) {
  // An empty level: the path tracer shows the sky; GI has nothing to do.
  Scene empty;
  renderer_->settings.path_tracing = true;
  renderer_->settings.gi = true;
  for (int i = 0; i < 3; ++i) Frame(empty, camera_);
  EXPECT_EQ(renderer_->Report().stats.path_samples, 3);
  EXPECT_FALSE(renderer_->Taa().HistoryValid());
  EXPECT_FALSE(renderer_->GiActive());

  // An orthographic camera never path traces: the frame is rasterised.
  Scene scene;
  Room(scene);
  Camera ortho = camera_;
  ortho.orthographic = true;
  Frame(scene, ortho);
  EXPECT_GT(test::OpaqueListed(*renderer_), 0u);
}

TEST_F(RayTracing, TheProbeGridFitsTheRoomLogsOnceAndKeepsHistoryFromTheNinthFrame) {
  Scene scene;
  Room(scene);
  renderer_->settings.gi = true;
  test::CaptureStderr err;
  std::vector<float> hysteresis;
  for (int i = 0; i < 10; ++i) {
    Frame(scene, camera_);
    hysteresis.push_back(renderer_->LastRtParams(1).uHysteresis);
  }
  const std::string text = err.Text();
  // The room's box (0..10 x 0..4 x 0..10 m and the small widening of the top level) grown by
  // half a metre.
  EXPECT_EQ(Count(text, "GI: 9 x 5 x 9 probes, 1.4 m apart, 405 updated a frame"), 1u) << text;
  EXPECT_EQ(Count(text, "GI: "), 1u) << text;
  EXPECT_EQ(hysteresis, (std::vector<float>{0, 0, 0, 0, 0, 0, 0, 0, 0.97f, 0.97f}));
  EXPECT_TRUE(renderer_->GiActive());
  const vk::RtParams& p = renderer_->LastRtParams(1);
  EXPECT_EQ(p.uDdgi, 1);
  EXPECT_EQ(p.uProbeCount, 405);
  EXPECT_EQ(p.uProbesPerFrame, 405);
  EXPECT_NEAR(p.uMaxDistance, 1.5f * glm::length(glm::vec3(1.375f, 1.25f, 1.375f)), 1e-3f);
  EXPECT_EQ(renderer_->Report().stats.gi_probes, 405);
}

TEST_F(RayTracing, ARefitRebindsTheAtlasesForBothFrameRecordsWhileTheyAreInUse) {
  Scene scene;
  Room(scene);
  const auto box = Mesh::MakeBox(glm::vec3(0.5f), 1.0f);
  const Entity crate = Box(scene, "crate", {5, 0.6f, 5}, box, Plain());
  renderer_->settings.gi = true;
  test::CaptureStderr err;
  for (int i = 0; i < 3; ++i) Frame(scene, camera_);
  const VkImage first = renderer_->GiIrradianceAtlas().image;

  // A metre inside the room: the grid stays.
  scene.registry.Get<Transform>(crate).position.x += 1.0f;
  for (int i = 0; i < 2; ++i) Frame(scene, camera_);
  EXPECT_EQ(renderer_->GiIrradianceAtlas().image, first);

  // Out through the wall by 3 m: the grid grows, new atlases replace the old under the frames
  // still drawing with them.
  scene.registry.Get<Transform>(crate).position.x = 13.0f;
  for (int i = 0; i < 4; ++i) Frame(scene, camera_);
  EXPECT_NE(renderer_->GiIrradianceAtlas().image, first);
  EXPECT_EQ(Count(err.Text(), "GI: "), 2u) << err.Text();
  EXPECT_TRUE(renderer_->GiActive());
}

TEST_F(RayTracing, RelocationOffPutsEveryProbeBackOnItsGridPoint) {
  Scene scene;
  Room(scene);
  // A wall through a row of probes (x = 5.0 and 6.375 m): probes inside it move out.
  const auto slab = Mesh::MakeBox(glm::vec3(1.0f, 2.0f, 4.0f), 1.0f);
  Box(scene, "thick wall", {5.5f, 2.0f, 5.0f}, slab, Plain());
  renderer_->settings.gi = true;
  for (int i = 0; i < 6; ++i) Frame(scene, camera_);
  EXPECT_GT(renderer_->Report().stats.gi_probes_moved, 0);
  renderer_->settings.gi_relocation = false;
  for (int i = 0; i < 4; ++i) Frame(scene, camera_);  // the counts come back two frames late
  EXPECT_EQ(renderer_->Report().stats.gi_probes_moved, 0);
  EXPECT_EQ(renderer_->LastRtParams(1).uRelocate, 0);
}

TEST_F(RayTracing, BrokenObjectsAndLampsLeaveTheOthersTracedAndTheFramesComing) {
  Scene scene;
  Room(scene);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const auto box = Mesh::MakeBox(glm::vec3(0.5f), 1.0f);
  Box(scene, "lost", {nan, 0, 0}, box, Plain());
  Box(scene, "far", {std::numeric_limits<float>::infinity(), 0, 0}, box, Plain());
  AddLight(scene, LightKind::Point, {1, 1, 1}, 10.0f, {nan, 1, 1});
  AddLight(scene, LightKind::Spot, {nan, 1, 1}, 10.0f, {2, 1, 1});
  renderer_->settings.gi = true;
  for (int i = 0; i < 3; ++i) Frame(scene, camera_);
  EXPECT_TRUE(renderer_->GiActive());
  EXPECT_EQ(renderer_->Rays().InstanceCount(), 3u);
  EXPECT_EQ(RayScene::CollectLights(scene).size(), 0u);
  renderer_->settings.path_tracing = true;
  for (int i = 0; i < 3; ++i) Frame(scene, camera_);
  EXPECT_EQ(renderer_->Report().stats.path_samples, 3);
}

TEST_F(RayTracing, ARaySceneBeyondTheStorageBindingLimitTurnsTracingOffWithOneError) {
  Scene scene;
  Room(scene);
  renderer_->SetRtBufferLimit(1024);  // below the room's triangles
  renderer_->settings.gi = true;
  test::CaptureStderr err;
  for (int i = 0; i < 3; ++i) Frame(scene, camera_);
  EXPECT_FALSE(renderer_->GiActive());
  renderer_->settings.path_tracing = true;
  Frame(scene, camera_);
  EXPECT_GT(test::OpaqueListed(*renderer_), 0u);  // rasterised
  EXPECT_EQ(Count(err.Text(), "path tracing and GI are off for this level"), 1u) << err.Text();

  // The next level tries again.
  renderer_->SetRtBufferLimit(ctx_->properties.limits.maxStorageBufferRange);
  renderer_->StartLevel();
  renderer_->settings.path_tracing = false;
  Frame(scene, camera_);
  EXPECT_TRUE(renderer_->GiActive());
}

using RayTracingShaders = test::VulkanTest;

// The pipelines are made when the feature first runs, so the failure shows then, once.
TEST_F(RayTracingShaders, AShaderThatDoesNotCompileSwitchesOnlyItsFeatureOff) {
  struct Case {
    const char* shader;
    const char* line;
    bool pathTracing, gi;
  };
  const Case cases[] = {
      {"pathtrace.comp", "Vulkan: path tracing isn't available (its shader didn't compile)", false, true},
      {"ddgi_relocate.comp", "Vulkan: GI isn't available (its shaders didn't compile)", true, false},
  };
  Scene scene;
  const auto box = Mesh::MakeBox(glm::vec3(1.0f), 1.0f);
  Transform t;
  const Entity e = scene.CreateEntity("box", t);
  scene.registry.Emplace<MeshRenderer>(e).parts.push_back({box, Plain()});
  scene.UpdateWorldTransforms();
  Camera camera;
  camera.position = {0, 0, 5};
  for (const Case& c : cases) {
    VkRenderer renderer;
    renderer.SetFailingRtShader(c.shader);
    test::CaptureStderr err;
    ASSERT_TRUE(renderer.Init(*ctx_)) << c.shader;
    EXPECT_EQ(Count(err.Text(), "isn't available"), 0u) << err.Text();
    renderer.settings.gi = true;
    // Path-traced frames (the probes wait meanwhile), then raster frames that run the probes.
    for (const bool pathTracing : {true, false}) {
      renderer.settings.path_tracing = pathTracing;
      for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(ctx_->BeginFrame());
        renderer.Render(scene, camera, 1.0f / 60.0f);
        ctx_->EndFrame();
      }
      if (pathTracing) {
        EXPECT_EQ(renderer.Report().stats.path_samples, c.pathTracing ? 2 : 0) << c.shader;
      } else {
        EXPECT_EQ(renderer.GiActive(), c.gi) << c.shader;
      }
    }
    const std::string text = err.Text();
    EXPECT_EQ(Count(text, c.line), 1u) << text;
    EXPECT_EQ(Count(text, "isn't available"), 1u) << text;
    vkDeviceWaitIdle(ctx_->device);
    renderer.Shutdown();
  }
}

}  // namespace
}  // namespace qv
