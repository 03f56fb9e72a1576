// The Vulkan renderer's shadows and post chain on a device, under validation: lamp tiles drawn
// once while their casters stand still and again when one moves (holding then only the casters
// they have now), the 64-tile limit, sun
// cascades (a pillar's shadow on the floor, kept cascades following a moved pillar, a sun
// straight down, a shadow distance inside the near plane), auto exposure (reset frames, the frame-time clamp, a NaN
// picture), bloom and the physical sky the environment pass draws.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <stb_image_write.h>

#include <glm/geometric.hpp>
#include <glm/gtx/quaternion.hpp>

#include "render/core/Material.h"
#include "render/core/Mesh.h"
#include "scene/Camera.h"
#include "scene/Scene.h"
#include "tests/vk/gpu/VkTestSupport.h"
#include "vk/FrameRules.h"
#include "vk/VkRenderer.h"

namespace qv {
namespace {

class ShadowsAndPost : public test::VulkanRendererTest {
 protected:
  void SetUp() override {
    VulkanRendererTest::SetUp();
    StartPlainLevel();
  }

  static Entity Sun(Scene& scene, glm::vec3 travel, float intensity = 3.0f) {
    const Entity sun = AddLight(scene, LightKind::Sun, glm::vec3(1.0f), intensity);
    scene.registry.Get<Transform>(sun).rotation = glm::rotation(glm::vec3(0, 0, -1), glm::normalize(travel));
    return sun;
  }

  /// A floor and a pillar standing on it at the origin; the pillar.
  static Entity Pillar(Scene& scene) {
    Box(scene, "Floor", {0, -0.1f, 0}, Mesh::MakeBox(glm::vec3(10.0f, 0.1f, 10.0f), 1.0f));
    return Box(scene, "Pillar", {0, 2.0f, 0}, Mesh::MakeBox(glm::vec3(0.5f, 2.0f, 0.5f), 1.0f));
  }

  static Camera FromAbove() {
    Camera camera;
    camera.position = {0, 15, 0};
    camera.yaw = -90.0f;
    camera.pitch = -89.9f;
    return camera;
  }

  struct Picture {
    std::vector<uint8_t> rgb;  // rows top down
    int width = 0, height = 0;
  };
  /// The next frame's picture; with QV_TEST_PICTURES=folder also written there for a person to look at.
  static Picture Capture(Scene& scene, const Camera& camera) {
    scene.UpdateWorldTransforms();
    Picture picture;
    EXPECT_TRUE(ctx_->BeginFrame());
    renderer_->Render(scene, camera, 1.0f / 60.0f);
    ctx_->SetCapture([&](std::vector<uint8_t> p, int w, int h) {
      picture.rgb = std::move(p);
      picture.width = w;
      picture.height = h;
    });
    ctx_->EndFrame();
    if (const char* folder = std::getenv("QV_TEST_PICTURES"); folder && picture.width > 0) {
      static int counter = 0;
      const std::string name = std::string(folder) + "/" +
                               ::testing::UnitTest::GetInstance()->current_test_info()->name() + "_" +
                               std::to_string(counter++) + ".png";
      stbi_write_png(name.c_str(), picture.width, picture.height, 3, picture.rgb.data(), picture.width * 3);
    }
    return picture;
  }

  /// The mean of a 5 x 5 block of the next frame's picture around (x, y), all channels.
  static std::vector<float> Brightness(Scene& scene, const Camera& camera, const std::vector<glm::ivec2>& at) {
    std::vector<float> result;
    const Picture picture = Capture(scene, camera);
    const std::vector<uint8_t>& pixels = picture.rgb;
    const int width = picture.width;
    for (glm::ivec2 centre : at) {
      float sum = 0.0f;
      for (int y = -2; y <= 2; ++y) {
        for (int x = -2; x <= 2; ++x) {
          const size_t i = (static_cast<size_t>(centre.y + y) * width + centre.x + x) * 3;
          if (i + 2 < pixels.size()) sum += pixels[i] + pixels[i + 1] + pixels[i + 2];
        }
      }
      result.push_back(sum / 75.0f);
    }
    return result;
  }
};

TEST_F(ShadowsAndPost, APillarUnderTheSunShadowsTheFloorOnItsFarSide) {
  Scene scene;
  Pillar(scene);
  Sun(scene, {1.0f, -1.0f, 0.0f});  // travelling towards +X: the shadow falls to the right
  scene.settings.ambient = 0.1f;    // the sky lights the shadow only a little
  scene.settings.exposure = 0.3f;   // and the lit floor is not clipped white
  const Camera camera = FromAbove();
  for (int i = 0; i < 3; ++i) Frame(scene, camera);
  ASSERT_TRUE(renderer_->SunShadowsOn());
  // 2 m either side of the pillar: 19 pixels at 15 m with a 70 degree view 200 pixels high.
  const std::vector<float> on = Brightness(scene, camera, {{160 + 19, 100}, {160 - 19, 100}});
  EXPECT_LT(on[0], 0.6f * on[1]) << "shadow side " << on[0] << ", lit side " << on[1];

  renderer_->settings.sun_shadows = false;
  const std::vector<float> off = Brightness(scene, camera, {{160 + 19, 100}, {160 - 19, 100}});
  EXPECT_FALSE(renderer_->SunShadowsOn());
  EXPECT_NEAR(off[0], off[1], 0.05f * off[1]) << "no shadow with sun shadows off";
}

// The cascades are kept while nothing in them moves: a pillar that moved after still frames takes
// its shadow along (none left where it stood), the kept maps hold the new place once it rests
// again, and a sun that lost its shadows and got them back draws them afresh. The same with the
// cache off.
TEST_F(ShadowsAndPost, KeptCascadesFollowAMovedCasterAndASunSwitchedBackOn) {
  for (const bool cache : {true, false}) {
    SCOPED_TRACE(cache ? "cache on" : "cache off");
    renderer_->StartLevel();
    renderer_->settings.shadow_cache = cache;
    Scene scene;
    Box(scene, "Floor", {0, -0.1f, 0}, Mesh::MakeBox(glm::vec3(10.0f, 0.1f, 10.0f), 1.0f));
    const Entity pillar = Box(scene, "Pillar", {0, 2.0f, 0}, Mesh::MakeBox(glm::vec3(0.5f, 2.0f, 0.5f), 1.0f));
    Sun(scene, {1.0f, -1.0f, 0.0f});  // the shadow falls 4 m towards +X
    scene.settings.ambient = 0.1f;
    scene.settings.exposure = 0.3f;
    const Camera camera = FromAbove();
    // 2 m right of the origin (in the first shadow) and 2 m left (in the moved pillar's shadow).
    const std::vector<glm::ivec2> at{{160 + 19, 100}, {160 - 19, 100}};
    for (int i = 0; i < 4; ++i) Frame(scene, camera);
    const std::vector<float> first = Brightness(scene, camera, at);
    ASSERT_LT(first[0], 0.6f * first[1]) << "shadow " << first[0] << ", lit " << first[1];

    scene.registry.Get<Transform>(pillar).position = {-4.0f, 2.0f, 0.0f};
    for (int frame = 0; frame < 4; ++frame) {
      SCOPED_TRACE(frame);
      const std::vector<float> moved = Brightness(scene, camera, at);
      EXPECT_LT(moved[1], 0.6f * moved[0]) << "moved shadow " << moved[1] << ", where it was " << moved[0];
    }

    // Switched off, the maps are cleared once and then left as they are.
    renderer_->settings.sun_shadows = false;
    Frame(scene, camera);
    EXPECT_EQ(renderer_->Counts().cascadeMaps, 4u);
    Frame(scene, camera);
    EXPECT_EQ(renderer_->Counts().cascadeMaps, 0u);
    renderer_->settings.sun_shadows = true;
    const std::vector<float> back = Brightness(scene, camera, at);
    EXPECT_LT(back[1], 0.6f * back[0]) << "sun shadows back: " << back[1] << ", lit " << back[0];
    renderer_->settings.sun_shadows = false;
    Frame(scene, camera);
    EXPECT_EQ(renderer_->Counts().cascadeMaps, 4u) << "maps drawn into are cleared again";
    renderer_->settings.sun_shadows = true;
  }
}

TEST_F(ShadowsAndPost, CascadesAreSampledOnlyWithAShadowCastingSunAndAUsableShadowDistance) {
  Scene scene;
  Pillar(scene);
  const Camera camera = FromAbove();
  Frame(scene, camera);
  EXPECT_FALSE(renderer_->SunShadowsOn()) << "no sun: the layers are cleared, nothing sampled";

  const Entity sun = Sun(scene, {0.0f, -1.0f, 0.0f});  // straight down
  Frame(scene, camera);
  EXPECT_TRUE(renderer_->SunShadowsOn());
  for (const glm::mat4& m : renderer_->Cascades().viewProj) {
    for (int c = 0; c < 4; ++c) EXPECT_TRUE(std::isfinite(m[c].x + m[c].y + m[c].z + m[c].w));
  }

  // Contact shadows need the pre-pass's depth (ssao) and a shadowed sun.
  renderer_->settings.contact_shadows = true;
  Frame(scene, camera);
  EXPECT_TRUE(renderer_->ContactShadowsOn());
  renderer_->settings.ssao = false;
  Frame(scene, camera);
  EXPECT_FALSE(renderer_->ContactShadowsOn());
  renderer_->settings.ssao = true;

  renderer_->settings.shadow_distance = 0.01f;  // inside the near plane
  Frame(scene, camera);
  EXPECT_FALSE(renderer_->SunShadowsOn());
  EXPECT_FALSE(renderer_->ContactShadowsOn());

  renderer_->settings.shadow_distance = 100.0f;
  scene.registry.Get<Light>(sun).castShadows = false;
  Frame(scene, camera);
  EXPECT_FALSE(renderer_->SunShadowsOn());

  // A sun of no strength lights nothing; the frames keep coming without a message.
  scene.registry.Get<Light>(sun).castShadows = true;
  scene.registry.Get<Light>(sun).intensity = 0.0f;
  for (int i = 0; i < 2; ++i) Frame(scene, camera);
}

TEST_F(ShadowsAndPost, LampTilesAreDrawnWhileTheirCastersMoveAndReusedOnceTheyRest) {
  Scene scene;
  Pillar(scene);
  const Entity lamp = AddLight(scene, LightKind::Point, glm::vec3(1.0f, 0.8f, 0.6f), 40.0f, {5.0f, 3.0f, 5.0f});
  (void)lamp;
  const Camera camera = FromAbove();
  std::vector<uint32_t> drawn;
  // Items get a static id after 30 frames at rest; the frame after that is the last drawn.
  for (int frame = 1; frame <= 33; ++frame) {
    Frame(scene, camera);
    EXPECT_EQ(renderer_->Report().stats.shadow_faces, 6u);
    drawn.push_back(renderer_->Report().stats.shadow_redraws);
  }
  EXPECT_EQ(drawn.front(), 6u);
  EXPECT_GT(drawn[30], 0u);
  EXPECT_EQ(drawn[31], 0u);
  EXPECT_EQ(drawn[32], 0u) << "a still scene draws no lamp tile";

  // The pillar moves: the faces that see it are drawn this frame and the next.
  Entity pillar = kNullEntity;
  for (Entity e : scene.registry.View<NameComponent>()) {
    if (scene.registry.Get<NameComponent>(e).name == "Pillar") pillar = e;
  }
  scene.registry.Get<Transform>(pillar).position.x += 0.25f;
  Frame(scene, camera);
  const uint32_t moved = renderer_->Report().stats.shadow_redraws;
  Frame(scene, camera);
  EXPECT_GT(moved, 0u);
  EXPECT_LT(moved, 6u) << "faces that do not see the pillar keep their picture";
  EXPECT_GT(renderer_->Report().stats.shadow_redraws, 0u);

  renderer_->settings.shadow_cache = false;
  for (int frame = 0; frame < 2; ++frame) {
    Frame(scene, camera);
    EXPECT_EQ(renderer_->Report().stats.shadow_redraws, 6u) << "without the cache every tile, every frame";
  }
}

// A lamp's tiles hold their shadow while they are reused, and a tile drawn again holds only what
// casts into it now: the pillar taken out of the lamp's reach leaves no shadow behind.
TEST_F(ShadowsAndPost, ALampTileDrawnAgainForgetsACasterThatLeftIt) {
  Scene scene;
  const Entity pillar = Pillar(scene);
  AddLight(scene, LightKind::Point, glm::vec3(1.0f), 400.0f, {-2.0f, 3.0f, 0.0f});
  scene.settings.ambient = 0.02f;  // the lamp's light alone, nearly
  scene.settings.exposure = 0.3f;
  // 2 m right of the pillar (behind it, seen from the lamp) and 6 m left: both 4 m from the lamp.
  const std::vector<glm::ivec2> at{{160 + 19, 100}, {160 - 57, 100}};
  // Until the items count as at rest (30 frames) the tiles are drawn every frame; then kept.
  for (int frame = 0; frame < 34; ++frame) Frame(scene, FromAbove());
  const std::vector<float> kept = Brightness(scene, FromAbove(), at);
  ASSERT_EQ(renderer_->Report().stats.shadow_redraws, 0u) << "the tiles are reused";
  EXPECT_LT(kept[0], 0.6f * kept[1]) << "kept shadow " << kept[0] << ", lit " << kept[1];

  scene.registry.Get<Transform>(pillar).position = {0.0f, 2.0f, -60.0f};
  for (int frame = 0; frame < 3; ++frame) {
    SCOPED_TRACE(frame);
    const std::vector<float> gone = Brightness(scene, FromAbove(), at);
    EXPECT_NEAR(gone[0], gone[1], 0.05f * gone[1]) << "where the shadow was " << gone[0] << ", lit " << gone[1];
  }
}

TEST_F(ShadowsAndPost, OnlyTheLampsThatFitInSixtyFourTilesGetAShadow) {
  Scene scene;
  Pillar(scene);
  for (int i = 0; i < 100; ++i) {
    AddLight(scene, LightKind::Point, glm::vec3(1.0f), 2.0f, {-5.0f + 0.1f * i, 1.0f, -3.0f + 0.05f * i});
  }
  const Camera camera = FromAbove();
  for (int frame = 0; frame < 3; ++frame) Frame(scene, camera);
  EXPECT_EQ(renderer_->Report().stats.shadow_faces, 60u);
  int shadowed = 0;
  for (const vk::LightRecord& light : renderer_->LightList()) shadowed += light.params.z >= 0.0f ? 1 : 0;
  EXPECT_EQ(shadowed, 10);
}

TEST_F(ShadowsAndPost, AutoExposureHoldsTwoToTheBiasForEightFramesAndClampsTheFrameTime) {
  Scene scene;
  Pillar(scene);
  const Entity sunEntity = Sun(scene, {0.3f, -1.0f, 0.2f}, 1.0f);
  const Camera camera = FromAbove();
  Frame(scene, camera);
  EXPECT_EQ(renderer_->AutoExposure().Exposure(), 1.0f) << "exactly 1 with auto exposure off";

  // Two runs that differ only in frame times above 0.1 s adapt alike; both darken the picture
  // once the sun brightens after the reset frames.
  std::vector<float> runs;
  for (float dt : {0.1f, 2.0f}) {
    renderer_->StartLevel();
    scene.settings.autoExposure = true;
    scene.settings.exposureBias = 1.0f;
    Light& sun = scene.registry.Get<Light>(sunEntity);
    sun.intensity = 1.0f;
    for (int frame = 1; frame <= 10; ++frame) {
      Frame(scene, camera, dt);
      // Read back two frames late: frame n shows what frame n - 2 measured.
      if (frame >= 3) {
        EXPECT_EQ(renderer_->AutoExposure().Exposure(), 2.0f) << "frame " << frame;
      }
    }
    sun.intensity = 8.0f;
    for (int frame = 0; frame < 4; ++frame) Frame(scene, camera, dt);
    runs.push_back(renderer_->AutoExposure().Exposure());
  }
  EXPECT_LT(runs[0], 2.0f);
  EXPECT_EQ(runs[0], runs[1]);
  scene.settings.autoExposure = false;
  Frame(scene, camera);
  EXPECT_EQ(renderer_->AutoExposure().Exposure(), 1.0f);
}

TEST_F(ShadowsAndPost, ANaNPictureLeavesTheExposureUsable) {
  Scene scene;
  Pillar(scene);
  auto broken = std::make_shared<Material>();
  broken->emissive = glm::vec3(NAN);
  Box(scene, "Broken", {0, 1, 0}, Mesh::MakeBox(glm::vec3(3.0f), 1.0f), broken);
  scene.settings.autoExposure = true;
  for (int frame = 0; frame < 16; ++frame) Frame(scene, FromAbove());
  EXPECT_TRUE(std::isfinite(renderer_->AutoExposure().Exposure()));
  EXPECT_GT(renderer_->AutoExposure().Exposure(), 0.0f);
}

TEST_F(ShadowsAndPost, ThePhysicalSkyIsABrightBlueAboveTheHorizon) {
  Scene scene;
  scene.settings.physicalSky = true;
  scene.settings.bloom = 0.0f;
  Sun(scene, {0.3f, -1.0f, -0.5f});
  Camera camera;
  camera.pitch = 30.0f;  // nothing but sky in view
  Capture(scene, camera);
  const Picture picture = Capture(scene, camera);
  ASSERT_GT(picture.width, 0);
  for (const int row : {picture.height / 4, picture.height / 2}) {
    SCOPED_TRACE(row);
    const size_t i = (static_cast<size_t>(row) * picture.width + picture.width / 2) * 3;
    const int r = picture.rgb[i], g = picture.rgb[i + 1], b = picture.rgb[i + 2];
    EXPECT_GT(b, 80) << r << " " << g << " " << b;
    EXPECT_GT(b, r + 20) << r << " " << g << " " << b;
  }
}

TEST_F(ShadowsAndPost, BloomDrawsItsLevelsDownAndUpAndNothingAtStrengthZero) {
  Scene scene;
  Pillar(scene);
  renderer_->settings.ssao = false;  // only the post chain's passes are counted
  const size_t levels = vk::BloomLevels({ctx_->extent.width, ctx_->extent.height}).size();
  ASSERT_GT(levels, 1u);
  scene.settings.bloom = 0.6f;
  Frame(scene, FromAbove());
  EXPECT_EQ(renderer_->Counts().postPasses, 2 * levels - 1);
  scene.settings.bloom = 0.0f;
  Frame(scene, FromAbove());
  EXPECT_EQ(renderer_->Counts().postPasses, 0u);
  scene.settings.bloom = 0.6f;
  renderer_->settings.bloom = false;
  Frame(scene, FromAbove());
  EXPECT_EQ(renderer_->Counts().postPasses, 0u);
}

/// The screen-space effects: which passes a frame records, the TAA and focus histories.
class Effects : public ShadowsAndPost {
 protected:
  void SetUp() override {
    ShadowsAndPost::SetUp();
    renderer_->settings.aa = AntiAliasing::Taa;
    renderer_->settings.bloom = false;
  }

  /// The current focus image's value, copied out after the device is idle.
  static float Focus() {
    vk::Context& ctx = *ctx_;
    vkDeviceWaitIdle(ctx.device);
    vk::Buffer out = ctx.CreateBuffer(16, VK_BUFFER_USAGE_TRANSFER_DST_BIT, true);
    const vk::Image& focus = renderer_->DepthOfField().FocusImage();
    ctx.SubmitNow([&](VkCommandBuffer cmd) {
      const VkImageLayout read = VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;
      vk::ImageBarrier(cmd, focus.image, read, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
                       VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, VK_ACCESS_2_MEMORY_WRITE_BIT,
                       VK_PIPELINE_STAGE_2_TRANSFER_BIT, VK_ACCESS_2_TRANSFER_READ_BIT, VK_IMAGE_ASPECT_COLOR_BIT, 0, 1,
                       0, 1);
      VkBufferImageCopy region{};
      region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
      region.imageExtent = {1, 1, 1};
      vkCmdCopyImageToBuffer(cmd, focus.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, out.buffer, 1, &region);
      vk::ImageBarrier(cmd, focus.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, read, VK_PIPELINE_STAGE_2_TRANSFER_BIT,
                       VK_ACCESS_2_TRANSFER_READ_BIT, VK_PIPELINE_STAGE_2_FRAGMENT_SHADER_BIT,
                       VK_ACCESS_2_SHADER_SAMPLED_READ_BIT, VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1);
      vk::MemoryBarrier(cmd, VK_PIPELINE_STAGE_2_TRANSFER_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT,
                        VK_PIPELINE_STAGE_2_HOST_BIT, VK_ACCESS_2_HOST_READ_BIT);
    });
    vmaInvalidateAllocation(ctx.allocator, out.allocation, 0, VK_WHOLE_SIZE);
    float value = 0.0f;
    std::memcpy(&value, out.mapped, sizeof(value));
    ctx.DestroyBuffer(out);
    return value;
  }
};

TEST_F(Effects, EachSwitchAddsItsPassesAndTheTaaHistoryRestartsAfterAFrameWithoutTaa) {
  Scene scene;
  Pillar(scene);
  const Camera camera = FromAbove();
  renderer_->settings = {};
  renderer_->settings.bloom = false;
  renderer_->settings.ssr = false;
  renderer_->settings.motion_blur = false;
  renderer_->settings.ssao = false;
  Frame(scene, camera);
  EXPECT_EQ(renderer_->Counts().postPasses, 1u) << "TAA alone";
  EXPECT_TRUE(renderer_->Taa().HistoryValid());
  struct Row {
    const char* what;
    bool RenderSettings::*flag;
    uint32_t passes;
  };
  const Row rows[] = {
      {"ambient occlusion and its blur", &RenderSettings::ssao, 2},
      {"reflections, their blur and composite", &RenderSettings::ssr, 3},
      {"motion blur", &RenderSettings::motion_blur, 1},
  };
  for (const Row& row : rows) {
    renderer_->settings.*row.flag = true;
    Frame(scene, camera);
    EXPECT_EQ(renderer_->Counts().postPasses, 1u + row.passes) << row.what;
    renderer_->settings.*row.flag = false;
  }
  // A shutter of 0 turns motion blur off.
  renderer_->settings.motion_blur = true;
  renderer_->settings.shutter = 0.0f;
  Frame(scene, camera);
  EXPECT_EQ(renderer_->Counts().postPasses, 1u);
  // The level's fog: the march and its blend over the picture.
  renderer_->settings.shutter = 0.5f;
  renderer_->settings.motion_blur = false;
  scene.settings.volumetricFog = true;
  scene.settings.fogDensity = 0.02f;
  Frame(scene, camera);
  EXPECT_EQ(renderer_->Counts().postPasses, 3u);
  scene.settings.volumetricFog = false;

  // Without TAA: no history, no reflections, no motion blur; the next TAA frame starts over.
  renderer_->settings.aa = AntiAliasing::Off;
  renderer_->settings.ssr = true;
  renderer_->settings.motion_blur = true;
  Frame(scene, camera);
  EXPECT_EQ(renderer_->Counts().postPasses, 0u);
  EXPECT_FALSE(renderer_->Taa().HistoryValid());
  renderer_->settings.aa = AntiAliasing::Taa;
  Frame(scene, camera);
  EXPECT_TRUE(renderer_->Taa().HistoryValid());
}

TEST_F(Effects, AMetalFloorReflectsABrightBoxOnlyWithScreenSpaceReflections) {
  // A smooth metal floor under a black sky: without reflections of the scene it stays dark, so
  // what shows below the glowing green box is its reflection.
  Scene scene;
  scene.settings.skyZenith = scene.settings.skyHorizon = scene.settings.ground = glm::vec3(0.0f);
  scene.settings.ambient = 0.0f;
  auto metal = std::make_shared<Material>();
  metal->baseColor = glm::vec4(0.95f, 0.95f, 0.95f, 1.0f);
  metal->metallic = 1.0f;
  metal->roughness = 0.05f;
  Box(scene, "Floor", {0, -0.1f, 0}, Mesh::MakeBox(glm::vec3(10.0f, 0.1f, 10.0f), 1.0f), metal);
  auto glow = std::make_shared<Material>();
  glow->baseColor = glm::vec4(0.0f, 0.0f, 0.0f, 1.0f);
  glow->emissive = glm::vec3(0.2f, 3.0f, 0.2f);
  Box(scene, "Glow", {0, 1.0f, 0}, Mesh::MakeBox(glm::vec3(0.5f, 1.0f, 0.5f), 1.0f), glow);
  Camera camera;
  camera.position = {0.0f, 1.5f, 6.0f};
  camera.yaw = -90.0f;
  camera.pitch = -12.0f;
  renderer_->settings.ssao = false;
  renderer_->settings.motion_blur = false;
  renderer_->settings.dof = false;

  // The floor where the box's front face is mirrored, and a floor point as far off to the side.
  const float aspect = static_cast<float>(ctx_->extent.width) / static_cast<float>(ctx_->extent.height);
  const glm::mat4 viewProj = camera.Projection(aspect) * camera.View();
  const auto pixelOf = [&](glm::vec3 world) {
    const glm::vec4 clip = viewProj * glm::vec4(world, 1.0f);
    const glm::vec2 ndc = glm::vec2(clip) / clip.w;
    return glm::ivec2(static_cast<int>((ndc.x * 0.5f + 0.5f) * ctx_->extent.width),
                      static_cast<int>((0.5f - ndc.y * 0.5f) * ctx_->extent.height));
  };
  // From the camera towards the mirror image (0, -1, 0.5) of the face's centre: the ray meets
  // the floor at z = 6 - 5.5 x 0.6.
  const glm::ivec2 mirrored = pixelOf({0.0f, 0.0f, 2.7f}), aside = pixelOf({3.0f, 0.0f, 2.7f});
  const auto green = [](const Picture& p, glm::ivec2 at) {
    float sum = 0.0f;
    for (int y = -2; y <= 2; ++y) {
      for (int x = -2; x <= 2; ++x) sum += p.rgb[(static_cast<size_t>(at.y + y) * p.width + at.x + x) * 3 + 1];
    }
    return sum / 25.0f;
  };

  std::vector<Picture> pictures;
  // Until the two-target pipelines are made, frames draw all four targets.
  ASSERT_TRUE(renderer_->SceneSetReady(vk::kLitSceneTargets));
  for (const bool ssr : {false, true}) {
    renderer_->settings.ssr = ssr;
    for (int i = 0; i < 6; ++i) Frame(scene, camera);
    pictures.push_back(Capture(scene, camera));
    EXPECT_EQ(renderer_->Counts().postPasses, ssr ? 4u : 1u)
        << "TAA, and the reflections with their blur and composite";
    EXPECT_EQ(renderer_->Counts().sceneTargets, ssr ? 4u : 2u)
        << "the reflection inputs are drawn only for the reflections that read them";
  }
  const Picture& off = pictures[0];
  const Picture& on = pictures[1];
  ASSERT_GT(on.width, 0);
  EXPECT_LT(green(off, mirrored), 20.0f) << "nothing but the black sky to reflect";
  EXPECT_GT(green(on, mirrored), green(off, mirrored) + 40.0f) << "the box's reflection";
  EXPECT_LT(green(on, aside), 20.0f) << "the floor beside it reflects no box";
}

TEST_F(Effects, AFixedFocusHoldsItsDistanceAndAutomaticFocusEasesTowardsTheCentreDepth) {
  Scene scene;
  Pillar(scene);
  Camera camera;
  camera.position = {0, 2, 10};  // looking at the pillar 10 m away along -Z
  camera.nearPlane = 0.1f;
  camera.farPlane = 200.0f;
  scene.settings.depthOfField = true;
  scene.settings.focusDistance = 5.0f;
  for (int frame = 0; frame < 3; ++frame) {
    Frame(scene, camera);
    EXPECT_FLOAT_EQ(Focus(), 5.0f);
  }
  // Automatic: the first frame after depth of field comes back snaps to the centre's depth.
  renderer_->settings.dof = false;
  Frame(scene, camera);
  EXPECT_FALSE(renderer_->DepthOfField().FocusValid());
  renderer_->settings.dof = true;
  scene.settings.focusDistance = 0.0f;
  Frame(scene, camera, 0.05f);
  const float snapped = Focus();
  EXPECT_NEAR(snapped, 9.5f, 0.2f) << "the pillar's front face";
  // Then it eases at 1 - exp(-6 dt) towards a new target.
  camera.position.z = 20.0f;
  Frame(scene, camera, 0.05f);
  const float target = 19.5f;
  EXPECT_NEAR(Focus(), snapped + (target - snapped) * (1.0f - std::exp(-6.0f * 0.05f)), 0.2f);
  // An orthographic camera has no depth of field.
  camera.orthographic = true;
  Frame(scene, camera);
  EXPECT_FALSE(renderer_->DepthOfField().FocusValid());
}

}  // namespace
}  // namespace qv
