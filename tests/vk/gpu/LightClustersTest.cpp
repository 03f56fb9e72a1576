// The Vulkan renderer's clustered lights: the lists its frames build against the cluster grid's
// CPU formulas, the pixels the lights of each screen corner and depth reach (on surfaces, in the
// fog and on lit particles), and the opaque draws that only test the depth pre-pass's depth.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

#include <glm/geometric.hpp>

#include "render/core/Material.h"
#include "render/core/Mesh.h"
#include "render/frame/ClusterGrid.h"
#include "scene/Camera.h"
#include "scene/Scene.h"
#include "tests/vk/gpu/VkTestSupport.h"
#include "vk/VkRenderer.h"

namespace qv {
namespace {

constexpr int kWidth = 320, kHeight = 200;

class LightClusters : public test::VulkanRendererTest {
 protected:
  void SetUp() override {
    VulkanRendererTest::SetUp();
    StartPlainLevel();
    renderer_->settings.ssao = false;
    renderer_->settings.bloom = false;
    renderer_->settings.shadows = false;
  }

  // A device-local buffer's first `bytes`, after everything submitted so far wrote it.
  template <typename T>
  static std::vector<T> Read(const vk::Buffer& buffer, size_t count) {
    const VkDeviceSize bytes = count * sizeof(T);
    vk::Buffer out = ctx_->CreateBuffer(bytes, VK_BUFFER_USAGE_TRANSFER_DST_BIT, true);
    ctx_->SubmitNow([&](VkCommandBuffer cmd) {
      vk::MemoryBarrier(cmd, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, VK_ACCESS_2_MEMORY_WRITE_BIT,
                        VK_PIPELINE_STAGE_2_TRANSFER_BIT, VK_ACCESS_2_TRANSFER_READ_BIT);
      const VkBufferCopy copy{0, 0, bytes};
      vkCmdCopyBuffer(cmd, buffer.buffer, out.buffer, 1, &copy);
    });
    vmaInvalidateAllocation(ctx_->allocator, out.allocation, 0, VK_WHOLE_SIZE);
    std::vector<T> values(count);
    std::memcpy(values.data(), out.mapped, bytes);
    ctx_->DestroyBuffer(out);
    return values;
  }

  // Every cluster's list of the last frame equals the grid formulas over the frame's own light
  // list seen from `camera`.
  static void ExpectListsMatchTheFormulas(const Camera& camera) {
    const float aspect = static_cast<float>(kWidth) / static_cast<float>(kHeight);
    const glm::vec2 tanHalf = camera.orthographic ? glm::vec2(0.0f) : camera.HalfExtents(1.0f, aspect);
    const glm::vec2 orthoHalf = camera.orthographic ? camera.HalfExtents(0.0f, aspect) : glm::vec2(0.0f);
    const ClusterDepths& depths = renderer_->LightClusterDepths();
    EXPECT_FLOAT_EQ(depths.nearPlane, std::max(0.05f, camera.nearPlane));
    EXPECT_FLOAT_EQ(depths.farPlane, std::min(camera.farPlane, 400.0f));
    std::vector<glm::vec4> spheres;
    for (const vk::LightRecord& light : renderer_->LightList()) {
      spheres.push_back(
          glm::vec4(glm::vec3(camera.View() * glm::vec4(glm::vec3(light.posRange), 1.0f)), light.posRange.w));
    }
    ASSERT_FALSE(spheres.empty());
    const auto ranges = Read<glm::uvec2>(renderer_->LightClusters().Ranges(), ClusterGrid::kClusters);
    const auto indices = Read<uint32_t>(renderer_->LightClusters().Indices(),
                                        size_t{ClusterGrid::kClusters} * ClusterGrid::kMaxLightsPerCluster);
    int mismatches = 0, listed = 0;
    for (uint32_t c = 0; c < ClusterGrid::kClusters && mismatches < 5; ++c) {
      const std::vector<uint32_t> expected = ClusterLights(c, spheres, depths, tanHalf, orthoHalf);
      const std::vector<uint32_t> gpu(indices.begin() + ranges[c].x, indices.begin() + ranges[c].x + ranges[c].y);
      listed += gpu.empty() ? 0 : 1;
      if (gpu != expected) {
        ++mismatches;
        ADD_FAILURE() << "cluster " << c << ": " << gpu.size() << " lights, the formulas " << expected.size();
      }
    }
    EXPECT_GT(listed, 0) << "no cluster lists a light";
  }

  static Entity Lamp(Scene& scene, glm::vec3 at, float intensity) {
    return AddLight(scene, LightKind::Point, glm::vec3(1.0f), intensity, at);
  }

  /// A scene lit by its lamps alone (no sky, ambient light or fog), without bloom or vignette,
  /// brightly exposed.
  static void LampsOnly(Scene& scene) {
    scene.settings.ambient = 0.0f;
    scene.settings.skyStrength = 0.0f;
    scene.settings.fogDensity = 0.0f;
    scene.settings.bloom = 0.0f;
    scene.settings.vignette = 0.0f;
    scene.settings.exposure = 4.0f;
  }

  /// The brightness (R + G + B) where `p` shows from `camera` in a 320 x 200 RGB picture, top row first.
  // The colour of the pixel where `p` shows.
  static glm::ivec3 PixelOf(const std::vector<uint8_t>& pixels, const Camera& camera, glm::vec3 p) {
    const glm::mat4 viewProj = camera.Projection(static_cast<float>(kWidth) / kHeight) * camera.View();
    const glm::vec4 clip = viewProj * glm::vec4(p, 1.0f);
    const int x = std::clamp(static_cast<int>((clip.x / clip.w * 0.5f + 0.5f) * kWidth), 0, kWidth - 1);
    const int y = std::clamp(static_cast<int>((0.5f - clip.y / clip.w * 0.5f) * kHeight), 0, kHeight - 1);
    const size_t at = (static_cast<size_t>(y) * kWidth + x) * 3;
    return pixels.size() > at + 2 ? glm::ivec3(pixels[at], pixels[at + 1], pixels[at + 2]) : glm::ivec3(0);
  }
  static int Brightness(const std::vector<uint8_t>& pixels, const Camera& camera, glm::vec3 p) {
    const glm::ivec3 c = PixelOf(pixels, camera, p);
    return c.r + c.g + c.b;
  }
};

// Lamps across the view, behind the camera, reaching past the near plane, far off, and 300 at
// one spot (a cluster keeps the first 256).
TEST_F(LightClusters, EveryClusterListsTheLightsTheGridFormulasGiveForPerspectiveAndOrthographicViews) {
  Scene scene;
  Box(scene, "Floor", {0.0f, -1.0f, -10.0f}, Mesh::MakeBox(glm::vec3(20.0f, 0.1f, 20.0f), 1.0f));
  // The third stands behind the camera, its sphere reaching into the view.
  const glm::vec3 spots[] = {{-3.0f, 1.0f, -4.0f}, {2.5f, -0.5f, -8.0f},   {0.0f, 0.0f, 0.5f},
                             {0.2f, 0.1f, -0.2f},  {-30.0f, 4.0f, -90.0f}, {8.0f, 3.0f, -25.0f}};
  for (const glm::vec3& at : spots) Lamp(scene, at, 0.2f);
  for (int i = 0; i < 300; ++i) Lamp(scene, {1.0f, 0.0f, -6.0f}, 0.02f);

  Camera camera;
  camera.position = glm::vec3(0.0f);
  camera.farPlane = 150.0f;
  Frame(scene, camera);
  ASSERT_EQ(renderer_->LightList().size(), std::size(spots) + 300);
  ExpectListsMatchTheFormulas(camera);

  camera.orthographic = true;
  camera.orthoSize = 12.0f;
  camera.nearPlane = 0.01f;   // the lists start at 0.05
  camera.farPlane = 1000.0f;  // and end at 400
  Frame(scene, camera);
  ExpectListsMatchTheFormulas(camera);
}

// A wall lit only by short lamps near the screen's corners and in front of a nearer box: each
// lamp brightens the wall where it stands, which the lamp's cluster must list (a cluster looked
// up with its rows upside down, or in the wrong slice, would leave it dark).
TEST_F(LightClusters, EachLampLightsThePixelsOfItsOwnClusterInEveryCornerAndAtEveryDepth) {
  Scene scene;
  LampsOnly(scene);
  Box(scene, "Wall", {0.0f, 0.0f, -3.0f}, Mesh::MakeBox(glm::vec3(20.0f, 20.0f, 0.1f), 1.0f));
  Box(scene, "Near", {1.2f, -0.5f, -1.2f}, Mesh::MakeBox(glm::vec3(0.4f, 0.4f, 0.1f), 1.0f));
  Camera camera;
  camera.position = glm::vec3(0.0f);
  camera.fov = 60.0f;
  struct Row {
    const char* where;
    glm::vec3 lamp;  // 0.15 m in front of a surface (the wall's at z -2.9, the box's at -1.1)
  };
  const Row rows[] = {
      {"top left", {-2.2f, 1.35f, -2.75f}},
      {"top right", {2.2f, 1.35f, -2.75f}},
      {"bottom left", {-2.2f, -1.35f, -2.75f}},
      {"bottom right", {2.2f, -1.35f, -2.75f}},
      {"in front of the near box", {1.2f, -0.5f, -0.95f}},
  };
  const std::vector<uint8_t> dark = Picture(scene, camera);
  for (const Row& row : rows) Lamp(scene, row.lamp, 0.05f);
  const std::vector<uint8_t> lit = Picture(scene, camera);
  ASSERT_EQ(renderer_->LightList().size(), std::size(rows));
  for (const Row& row : rows) {
    const glm::vec3 surface = row.lamp - glm::vec3(0.0f, 0.0f, 0.15f);
    EXPECT_GT(Brightness(lit, camera, surface), Brightness(dark, camera, surface) + 60)
        << row.where << ": " << Brightness(lit, camera, surface) << " against " << Brightness(dark, camera, surface);
  }
}

// The fog and lit particles take their lamps from the same clusters: short lamps near the
// screen's corners, listed after 70 far-off ones, light the fog and the particles beside them (a
// lookup with its rows upside down, or one reading only the first 64 lamps of the list, would
// leave them dark).
TEST_F(LightClusters, FogAndLitParticlesAreLitByTheLampsOfTheirOwnClusterInEveryCorner) {
  renderer_->settings.volumetrics = true;
  Camera camera;
  camera.position = glm::vec3(0.0f);
  camera.fov = 60.0f;
  const glm::vec3 corners[] = {{-1.7f, 1.1f, -3.0f}, {1.7f, 1.1f, -3.0f}, {-1.7f, -1.1f, -3.0f}, {1.7f, -1.1f, -3.0f}};
  const char* names[] = {"top left", "top right", "bottom left", "bottom right"};
  for (const bool particles : {false, true}) {
    const char* what = particles ? "lit particles" : "fog";
    Scene scene;
    LampsOnly(scene);
    scene.settings.volumetricFog = !particles;
    scene.settings.fogDensity = particles ? 0.0f : 0.5f;
    scene.settings.fogHeight = 10.0f;
    scene.settings.fogDistance = 6.0f;
    // The corner lamps are black at first; the light list starts with the newest lamps, so the
    // far ones come first.
    std::vector<Entity> lamps;
    for (const glm::vec3& at : corners) {
      lamps.push_back(Lamp(scene, at, 5.0f));
      scene.registry.Get<Light>(lamps.back()).range = 1.0f;
      scene.registry.Get<Light>(lamps.back()).color = glm::vec3(0.0f);
    }
    for (int i = 0; i < 70; ++i) {
      const Entity far =
          Lamp(scene, {static_cast<float>(i % 10) - 5.0f, static_cast<float>(i / 10) - 3.0f, -300.0f}, 0.1f);
      scene.registry.Get<Light>(far).range = 0.5f;
    }
    if (particles) {
      for (const glm::vec3& at : corners) {
        const Entity e = scene.CreateEntity("Sparks", Transform{at + glm::vec3(0.0f, 0.0f, 0.3f)});
        ParticleEmitter& p = scene.registry.Emplace<ParticleEmitter>(e);
        p.maxParticles = 16;
        p.speed = p.speedRandom = p.drag = p.lifeRandom = 0.0f;
        p.life = 100.0f;
        p.sizeStart = p.sizeEnd = 0.15f;
        p.lit = 1;
        p.pendingCount = 16;
        p.pendingTime = 1.0f / 60.0f;
      }
      for (int i = 0; i < 3; ++i) Frame(scene, camera);
    }
    const std::vector<uint8_t> dark = Picture(scene, camera);
    for (Entity lamp : lamps) scene.registry.Get<Light>(lamp).color = glm::vec3(1.0f);
    const std::vector<uint8_t> lit = Picture(scene, camera);
    ASSERT_EQ(renderer_->LightList().size(), 70u + std::size(corners)) << what;
    for (size_t i = 0; i < std::size(corners); ++i) {
      const glm::vec3 p = corners[i] + glm::vec3(0.0f, 0.0f, particles ? 0.3f : 0.0f);
      EXPECT_GT(Brightness(lit, camera, p), Brightness(dark, camera, p) + 40)
          << what << ", " << names[i] << ": " << Brightness(lit, camera, p) << " against "
          << Brightness(dark, camera, p);
    }
  }
}

// With ambient occlusion on, the pre-pass fills the depth and the opaque draws only test it; a
// camera cut-out keeps the pre-pass from drawing the opaque list, so they write it again. The
// nearer of two boxes shows either way.
TEST_F(LightClusters, OpaqueDrawsOnlyTestThePrepassDepthWhenThePrepassDrewTheirList) {
  Scene scene;
  const auto red = std::make_shared<Material>();
  red->baseColor = {1.0f, 0.0f, 0.0f, 1.0f};
  const auto green = std::make_shared<Material>();
  green->baseColor = {0.0f, 1.0f, 0.0f, 1.0f};
  Box(scene, "Far", {0.0f, 0.0f, -6.0f}, Mesh::MakeBox(glm::vec3(2.0f), 1.0f), green);
  Box(scene, "Near", {0.0f, 0.0f, -3.0f}, Mesh::MakeBox(glm::vec3(0.5f), 1.0f), red);
  AddLight(scene, LightKind::Sun, glm::vec3(1.0f), 3.0f);
  Camera camera;
  camera.position = glm::vec3(0.0f);
  const auto centre = [&] {
    const std::vector<uint8_t> pixels = Picture(scene, camera);
    const size_t at = (static_cast<size_t>(kHeight / 2) * kWidth + kWidth / 2) * 3;
    return pixels.size() > at + 2 ? glm::ivec3(pixels[at], pixels[at + 1], pixels[at + 2]) : glm::ivec3(0);
  };
  struct Row {
    bool ssao;
    float cutout;  // of the far box's material
    bool testsOnly;
  };
  for (const Row& row : {Row{false, 0.0f, false}, Row{true, 0.0f, true}, Row{true, 0.5f, false}}) {
    renderer_->settings.ssao = row.ssao;
    green->cameraCutout = row.cutout;
    const glm::ivec3 c = centre();
    EXPECT_EQ(renderer_->Counts().depthPrepass, row.ssao);
    EXPECT_EQ(renderer_->Counts().opaqueTestsOnly, row.testsOnly) << "ssao " << row.ssao << " cutout " << row.cutout;
    EXPECT_GT(c.r, c.g + 40) << "the near red box shows; ssao " << row.ssao << " cutout " << row.cutout;
  }
}

// The pre-pass draws positions alone, except for alpha-masked surfaces, and the opaque draws
// then test for the very depth it left. A wall fills the view: a pixel showing the sky instead
// is a surface whose pre-pass depth missed the lit pass's (a crack), or a masked surface the
// pre-pass drew whole, hiding the wall behind its cut-away part. Drawn alone (shape keys) and
// instanced alike, with the sun's cascades drawn by the same pipelines.
TEST_F(LightClusters, ThePrepassDepthMatchesEveryLitSurfaceAndKeepsTheHolesOfMaskedOnes) {
  Scene scene;
  const auto material = [](glm::vec4 color, AlphaMode mode) {
    auto m = std::make_shared<Material>();
    m->baseColor = color;
    m->alphaMode = mode;
    return m;
  };
  Box(scene, "Wall", {0.0f, 0.0f, -10.0f}, Mesh::MakeBox(glm::vec3(20.0f, 20.0f, 0.5f), 1.0f),
      material({0.0f, 1.0f, 0.0f, 1.0f}, AlphaMode::Opaque));
  const auto cube = Mesh::MakeBox(glm::vec3(0.6f), 1.0f);
  const auto red = material({1.0f, 0.0f, 0.0f, 1.0f}, AlphaMode::Opaque);
  for (float y : {-1.5f, 1.5f}) Box(scene, "Twin", {-1.5f, y, -5.0f}, cube, red);
  const auto keyed = Mesh::MakeBox(glm::vec3(0.6f), 1.0f);
  keyed->SetMorphTargets({std::vector<glm::vec3>(24, glm::vec3(0.05f))}, {});
  const Entity morphing = Box(scene, "Keyed", {0.0f, 0.0f, -4.0f}, keyed, red);
  scene.registry.Emplace<MorphWeights>(morphing).defaults = {1.0f};
  // Coverage 0.2 under a cutoff of 0.5: every fragment is cut away.
  Box(scene, "Cut away", {1.5f, 0.0f, -4.0f}, cube, material({0.0f, 0.0f, 1.0f, 0.2f}, AlphaMode::Mask));
  AddLight(scene, LightKind::Sun, glm::vec3(1.0f), 3.0f);
  renderer_->settings.shadows = true;
  Camera camera;
  camera.position = glm::vec3(0.0f);
  const auto skyPixels = [](const std::vector<uint8_t>& pixels) {
    int sky = 0;
    for (size_t i = 0; i + 2 < pixels.size(); i += 3) sky += pixels[i + 2] > std::max(pixels[i], pixels[i + 1]);
    return sky;
  };
  // The lit pass's runs draw with its variants or with the full pipeline: the pre-pass's depth
  // must meet either.
  for (const auto& [ssao, variants] : {std::pair{false, true}, std::pair{true, true}, std::pair{true, false}}) {
    renderer_->settings.ssao = ssao;
    renderer_->Opaque().UseVariants(variants, true);
    const std::vector<uint8_t> pixels = Picture(scene, camera);
    ASSERT_EQ(pixels.size(), static_cast<size_t>(kWidth * kHeight * 3));
    EXPECT_EQ(renderer_->Counts().opaqueTestsOnly, ssao);
    EXPECT_EQ(skyPixels(pixels), 0) << "ssao " << ssao << " variants " << variants;
    // The near faces of the keyed box and of a twin.
    for (const glm::vec3 p : {glm::vec3(0.0f, 0.0f, -3.35f), glm::vec3(-1.5f, 1.5f, -4.4f)}) {
      const glm::ivec3 c = PixelOf(pixels, camera, p);
      EXPECT_GT(c.r, c.g + 40) << "ssao " << ssao << " variants " << variants << " at " << p.x << ", " << p.y;
    }
  }
  renderer_->Opaque().UseVariants(true, true);
}

}  // namespace
}  // namespace qv
