// GPU particles on Vulkan, under validation: the simulation and sort recorded only when there
// are emitters, live counts arriving two frames late, the sort schedule, growth of the particle
// and key buffers in the middle of a run, broken emitters, and the sprites in the picture.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "render/core/Mesh.h"
#include "scene/Camera.h"
#include "scene/Scene.h"
#include "tests/render/gpu/TestPictures.h"
#include "tests/support/CaptureStderr.h"
#include "tests/vk/gpu/VkTestSupport.h"
#include "vk/VkRenderer.h"

namespace qv {
namespace {

class VkParticles : public test::VulkanRendererTest {
 protected:
  void SetUp() override {
    VulkanRendererTest::SetUp();
    renderer_->StartLevel();
    renderer_->settings = {};
    RenderSettings& s = renderer_->settings;
    s.aa = AntiAliasing::Off;
    s.ssao = s.bloom = s.ssr = s.volumetrics = s.dof = s.motion_blur = s.vrs = false;
  }

  /// An emitter at `at` whose particles stand still where they are born and live long.
  static Entity Emitter(Scene& scene, const char* name, glm::vec3 at, int maximum, bool additive,
                        glm::vec4 color = glm::vec4(1.0f)) {
    const Entity e = scene.CreateEntity(name, Transform{at});
    ParticleEmitter& p = scene.registry.Emplace<ParticleEmitter>(e);
    p.maxParticles = maximum;
    p.additive = additive;
    p.speed = 0.0f;
    p.speedRandom = 0.0f;
    p.drag = 0.0f;
    p.life = 100.0f;
    p.lifeRandom = 0.0f;
    p.colorStart = p.colorEnd = color;
    p.sizeStart = p.sizeEnd = 1.0f;
    p.lit = 0;
    return e;
  }
  /// "Small", 100 particles all alive after three frames; the camera it was seen from.
  static Camera RunSmall(Scene& scene) {
    Camera camera;
    camera.position = {0, 1, 8};
    Spawn(scene, Emitter(scene, "Small", {0, 1, 0}, 100, false), 100);
    for (int i = 0; i < 3; ++i) Frame(scene, camera);
    return camera;
  }
  /// A camera at the origin looking down -Z over an unlit scene: only the particles give colour.
  static Camera DarkScene(Scene& scene) {
    scene.settings.ambient = 0.0f;
    scene.settings.exposure = 1.0f;
    Camera camera;
    camera.position = {0, 0, 0};
    return camera;
  }
  static void Spawn(Scene& scene, Entity e, int count) {
    ParticleEmitter& p = scene.registry.Get<ParticleEmitter>(e);
    p.pendingCount = count;
    p.pendingTime = 1.0f / 60.0f;
  }

  /// The next frame's picture, RGB rows from the top.
  static std::vector<uint8_t> Picture(Scene& scene, const Camera& camera, int& width) {
    scene.UpdateWorldTransforms();
    std::vector<uint8_t> pixels;
    EXPECT_TRUE(ctx_->BeginFrame());
    renderer_->Render(scene, camera, 1.0f / 60.0f);
    ctx_->SetCapture([&](std::vector<uint8_t> p, int w, int) {
      pixels = std::move(p);
      width = w;
    });
    ctx_->EndFrame();
    test::KeepPicture(pixels, {width, static_cast<int>(pixels.size() / 3 / std::max(width, 1))}, pictures_, false);
    return pixels;
  }
  static inline int pictures_ = 0;
  static glm::vec3 Pixel(const std::vector<uint8_t>& pixels, int width, int x, int y) {
    const size_t i = (static_cast<size_t>(y) * width + x) * 3;
    if (i + 2 >= pixels.size()) return glm::vec3(-1.0f);
    return glm::vec3(pixels[i], pixels[i + 1], pixels[i + 2]);
  }
};

TEST_F(VkParticles, ALevelWithoutEmittersRecordsNoComputeWorkAndStillBindsTheCurves) {
  Scene scene;
  Box(scene, "Floor", {0, -1, 0}, Mesh::MakeBox(glm::vec3(5.0f, 0.1f, 5.0f), 1.0f));
  for (int i = 0; i < 3; ++i) {
    Frame(scene);
    EXPECT_EQ(renderer_->Counts().particleDispatches, 0u);
    EXPECT_EQ(renderer_->Counts().particleDraws, 0u);
  }
  for (int slot = 0; slot < 2; ++slot) {
    EXPECT_FALSE(renderer_->Frame(slot).particleReadback);
    EXPECT_GE(renderer_->Frame(slot).curves.size, 16u * 16u);
  }

  // Once an emitter comes, the simulation's first pass and its draw; the sub-emitters' pass
  // only while one bursts from it, and again not once it is gone.
  const Entity e = Emitter(scene, "Glow", {0, 0, 0}, 10, true);
  Spawn(scene, e, 4);
  Frame(scene);
  EXPECT_EQ(renderer_->Counts().particleDispatches, 1u);
  EXPECT_EQ(renderer_->Counts().particleDraws, 1u);
  const Entity sparks = Emitter(scene, "Sparks", {0, 0, 0}, 10, true);
  scene.registry.Get<ParticleEmitter>(sparks).burstFrom = "Glow";
  Frame(scene);
  EXPECT_EQ(renderer_->Counts().particleDispatches, 2u);
  scene.registry.Destroy(sparks);
  Frame(scene);
  EXPECT_EQ(renderer_->Counts().particleDispatches, 1u);
}

TEST_F(VkParticles, LiveCountsReachTheEmittersTwoFramesLate) {
  Scene scene;
  const Entity e = Emitter(scene, "Puffs", {0, 1, 0}, 64, false);
  Spawn(scene, e, 40);
  Frame(scene);
  EXPECT_EQ(scene.registry.Get<ParticleEmitter>(e).liveCount, 0);
  Frame(scene);
  EXPECT_EQ(scene.registry.Get<ParticleEmitter>(e).liveCount, 0);
  Frame(scene);
  EXPECT_EQ(scene.registry.Get<ParticleEmitter>(e).liveCount, 40) << "the first frame's count, read in the third";
  EXPECT_EQ(renderer_->Report().stats.particles, 40u);
  Spawn(scene, e, 100);  // more than the maximum: the ring holds 64
  for (int i = 0; i < 3; ++i) Frame(scene);
  EXPECT_EQ(scene.registry.Get<ParticleEmitter>(e).liveCount, 64);
}

TEST_F(VkParticles, SortedEmittersOf1500ParticlesSort2048PairsInThreeStepsAndPipelinesRebindOnlyOnChange) {
  Scene scene;
  Spawn(scene, Emitter(scene, "Far", {0, 1, -20}, 1000, false), 1000);
  Spawn(scene, Emitter(scene, "Near", {0, 1, -10}, 500, false), 500);
  Spawn(scene, Emitter(scene, "GlowA", {1, 1, -10}, 100, true), 100);
  Spawn(scene, Emitter(scene, "GlowB", {2, 1, -10}, 100, true), 100);
  Frame(scene);
  EXPECT_EQ(renderer_->Particles().OrderLength(), 2048u);
  EXPECT_EQ(renderer_->ParticleSortSteps(), (std::vector<ParticleSortStep>{{0, 0, 0}, {1, 2048, 1024}, {2, 2048, 0}}));
  EXPECT_GE(renderer_->ParticleKeyBytes(), 2048u * 8u);
  // The simulation's first pass (no sub-emitter), the keys, three sort steps.
  EXPECT_EQ(renderer_->Counts().particleDispatches, 5u);
  EXPECT_EQ(renderer_->Counts().particleDraws, 4u);
  EXPECT_EQ(renderer_->Counts().particleRebinds, 2u) << "alpha, then additive once";
  Frame(scene);
}

TEST_F(VkParticles, BuffersGrowingMidRunAreRewrittenSafelyInEverySet) {
  Scene scene;
  const Camera camera = RunSmall(scene);
  const uint32_t capacity = renderer_->ParticleCapacity();
  const VkDeviceSize keys = renderer_->ParticleKeyBytes();

  // Bigger than the particle buffer and the order: both are replaced while the other frame's
  // sets still name the old ones.
  const int more = static_cast<int>(std::max<uint64_t>(capacity, keys / 8)) + 1000;
  Spawn(scene, Emitter(scene, "Big", {1, 1, 0}, more, false), more);
  for (int i = 0; i < 4; ++i) Frame(scene, camera);
  EXPECT_GT(renderer_->ParticleCapacity(), capacity);
  EXPECT_GT(renderer_->ParticleKeyBytes(), keys);
  EXPECT_EQ(scene.registry.Get<ParticleEmitter>(scene.FindEntity("Big")).liveCount, more);
  EXPECT_EQ(scene.registry.Get<ParticleEmitter>(scene.FindEntity("Small")).liveCount, 100)
      << "the growth kept the particles already alive";
}

TEST_F(VkParticles, ManyMoreEmittersMidRunReplaceEachRecordsBuffersAndItsSetFollows) {
  // The particle set is rewritten only when a buffer it names was replaced: here the records,
  // counters and sort jobs of both frame records outgrow theirs while the particles stay put.
  Scene scene;
  const Camera camera = RunSmall(scene);
  std::vector<Entity> added;
  for (int i = 0; i < 300; ++i) {
    added.push_back(
        Emitter(scene, "Puff", {static_cast<float>(i % 20), 1.0f, -static_cast<float>(i / 20)}, 8, i % 3 == 0));
    Spawn(scene, added.back(), 1 + i % 8);
  }
  for (int i = 0; i < 4; ++i) Frame(scene, camera);
  for (int i = 0; i < 300; ++i) {
    ASSERT_EQ(scene.registry.Get<ParticleEmitter>(added[static_cast<size_t>(i)]).liveCount, 1 + i % 8) << i;
  }
  EXPECT_EQ(scene.registry.Get<ParticleEmitter>(scene.FindEntity("Small")).liveCount, 100);
  EXPECT_EQ(renderer_->Particles().Jobs().size(), 201u);
}

TEST_F(VkParticles, KeptSimulationCommandsFollowEveryChangeOfRowsGroupsAndOrderWhileTheSetStays) {
  // Each step changes one size the simulation's and keys' commands are made for and nothing any
  // set names (the record buffers have room to spare): commands kept from before it would step
  // too few emitters or particles, make too few keys, or sort without the key fill and its
  // barriers.
  Scene scene;
  const Camera camera = DarkScene(scene);
  const Entity big = Emitter(scene, "Big", {-4, 0, -8}, 64, true, {0, 1, 0, 1});
  Spawn(scene, big, 64);
  Spawn(scene, Emitter(scene, "Glow", {4, 0, -8}, 8, true, {0, 1, 0, 1}), 8);
  for (int i = 0; i < 3; ++i) Frame(scene, camera);
  ASSERT_EQ(renderer_->Particles().Jobs().size(), 0u);

  struct Step {
    const char* change;
    void (*apply)(Scene&);
    size_t jobs;
  };
  const Step steps[] = {
      {"one more emitter (rows)",
       [](Scene& s) {
         Spawn(s, Emitter(s, "Third", {0, 4, -8}, 8, true), 8);
       },
       0},
      {"the largest emitter grows (groups)",
       [](Scene& s) {
         const Entity e = s.FindEntity("Big");
         s.registry.Get<ParticleEmitter>(e).maxParticles = 200;
         Spawn(s, e, 200);
       },
       0},
      {"two alpha clouds (order)",
       [](Scene& s) {
         Spawn(s, Emitter(s, "Blue", {0, 0, -12}, 20, false, {0, 0, 1, 1}), 20);
         Spawn(s, Emitter(s, "Red", {0, 0, -6}, 20, false, {1, 0, 0, 1}), 20);
       },
       2},
      // The keys' groups and rows: with too few, the far cloud's last keys or the near one's are
      // not made, stay dead and sort last, and the near red cloud goes missing from the centre.
      {"the far cloud grows past one group of keys (key groups)",
       [](Scene& s) {
         const Entity e = s.FindEntity("Blue");
         s.registry.Get<ParticleEmitter>(e).maxParticles = 100;
         Spawn(s, e, 100);
       },
       2},
      {"the glow is sorted too (key rows)",
       [](Scene& s) { s.registry.Get<ParticleEmitter>(s.FindEntity("Glow")).additive = false; }, 3},
      {"the clouds and the glow turn additive (no order)",
       [](Scene& s) {
         for (const char* name : {"Blue", "Red", "Glow"})
           s.registry.Get<ParticleEmitter>(s.FindEntity(name)).additive = true;
       },
       0},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.change);
    const uint64_t sets[2] = {renderer_->Frame(0).particleSetVersion, renderer_->Frame(1).particleSetVersion};
    step.apply(scene);
    for (int i = 0; i < 3; ++i) Frame(scene, camera);
    EXPECT_EQ(renderer_->Frame(0).particleSetVersion, sets[0]) << "the step must not replace a buffer";
    EXPECT_EQ(renderer_->Frame(1).particleSetVersion, sets[1]) << "the step must not replace a buffer";
    EXPECT_EQ(renderer_->Particles().Jobs().size(), step.jobs);
    // Every particle spawned was stepped: none dies in a life of 100 s.
    for (Entity e : scene.registry.View<ParticleEmitter>()) {
      const ParticleEmitter& p = scene.registry.Get<ParticleEmitter>(e);
      EXPECT_EQ(p.liveCount, p.maxParticles) << scene.registry.Get<NameComponent>(e).name;
    }
    if (step.jobs > 0) {
      int width = 0;
      const std::vector<uint8_t> front = Picture(scene, camera, width);
      const glm::vec3 centre = Pixel(front, width, 160, 100);
      EXPECT_GT(centre.r, centre.b * 2.0f + 40.0f) << "the near red cloud covers the far blue one";
    }
  }
}

TEST_F(VkParticles, BrokenEmittersAreToldOnceEachAndTheLevelKeepsRunning) {
  Scene scene;
  test::CaptureStderr log;
  const Entity huge = Emitter(scene, "Huge", {0, 1, 0}, 1000000000, false);
  Spawn(scene, huge, 1000);
  ParticleEmitter& orphan = scene.registry.Get<ParticleEmitter>(Emitter(scene, "Orphan", {0, 1, 0}, 10, true));
  orphan.burstFrom = "Nobody";
  ParticleEmitter& chain = scene.registry.Get<ParticleEmitter>(Emitter(scene, "Chain", {0, 1, 0}, 10, true));
  chain.burstFrom = "Orphan";
  const Entity endless = Emitter(scene, "Endless", {0, 1, 0}, 10, true);
  scene.registry.Get<ParticleEmitter>(endless).life = std::nanf("");
  Spawn(scene, endless, 10);
  for (int i = 0; i < 5; ++i) Frame(scene);

  EXPECT_EQ(renderer_->Particles().RangeOf(huge)->capacity, VkRenderer::kMaxEmitterParticles);
  EXPECT_EQ(scene.registry.Get<ParticleEmitter>(huge).liveCount, 1000);
  EXPECT_EQ(scene.registry.Get<ParticleEmitter>(endless).life, ParticleEmitter{}.life);
  EXPECT_EQ(renderer_->Counts().particleDraws, 2u) << "Huge and Endless; the two without a parent are skipped";
  const std::string text = log.Text();
  for (const char* message :
       {"emitter Huge asks for more particles than one emitter may have",
        "emitter Orphan bursts from an emitter the level does not have",
        "emitter Chain bursts from another sub-emitter", "emitter Endless has settings that are not numbers"}) {
    const size_t at = text.find(message);
    EXPECT_NE(at, std::string::npos) << message << "\n" << text;
    EXPECT_EQ(text.find(message, at + 1), std::string::npos) << "once: " << message;
  }
}

TEST_F(VkParticles, FiveThousandAlphaEmittersSortTheFarthest4096AndDrawTheRestUnsorted) {
  Scene scene;
  for (int i = 0; i < 5000; ++i) {
    const Entity e = Emitter(scene, "Puff", {static_cast<float>(i % 50), 1.0f, -static_cast<float>(i / 50)}, 4, false);
    Spawn(scene, e, 4);
  }
  Frame(scene);
  Frame(scene);
  EXPECT_EQ(renderer_->Particles().Jobs().size(), 4096u);
  EXPECT_EQ(renderer_->Particles().OrderLength(), 16384u) << "4096 x 4 pairs: the unsorted ones take none";
  EXPECT_EQ(renderer_->Counts().particleDraws, 5000u);
}

TEST_F(VkParticles, SpritesFaceTheCameraAndAlphaEmittersDrawFarToNear) {
  Scene scene;
  const Camera camera = DarkScene(scene);
  // A red alpha cloud in front of a blue one, a green additive glow to the right; seen from the
  // front, then from the side, where the sprites still face the camera.
  Spawn(scene, Emitter(scene, "Blue", {0, 0, -12}, 20, false, {0, 0, 1, 1}), 20);
  Spawn(scene, Emitter(scene, "Red", {0, 0, -6}, 20, false, {1, 0, 0, 1}), 20);
  Spawn(scene, Emitter(scene, "Green", {4, 0, -8}, 20, true, {0, 1, 0, 1}), 20);
  for (int i = 0; i < 3; ++i) Frame(scene, camera);
  int width = 0;
  const std::vector<uint8_t> front = Picture(scene, camera, width);
  ASSERT_EQ(width, 320);
  const glm::vec3 sky = Pixel(front, width, 10, 60);
  const glm::vec3 centre = Pixel(front, width, 160, 100);
  EXPECT_GT(centre.r, sky.r + 80.0f) << "the near red cloud covers the far blue one";
  EXPECT_LT(centre.b, centre.r * 0.5f);
  // x = 4 at 8 m with a 70 degree view 200 pixels high: 100 + 4 / (8 tan 35) x 100 pixels right.
  const int glowX = 160 + static_cast<int>(4.0f / (8.0f * std::tan(glm::radians(35.0f))) * 100.0f);
  const glm::vec3 glow = Pixel(front, width, glowX, 100);
  EXPECT_GT(glow.g, sky.g + 80.0f) << glow.r << " " << glow.g << " " << glow.b;
  EXPECT_GT(glow.g, glow.r + 40.0f);

  Camera side;
  side.position = {-12, 0, -6};
  side.yaw = 0.0f;  // along +X, straight at the red cloud
  Picture(scene, side, width);
  const std::vector<uint8_t> edge = Picture(scene, side, width);
  EXPECT_GT(Pixel(edge, width, 160 + 4, 100).r, sky.r + 80.0f) << "a sprite seen from the side still faces the camera";
}

TEST_F(VkParticles, OneEmittersParticlesDrawFarToNearFromWhereverTheCameraLooks) {
  // One alpha emitter, two layers along the view: the first 20 particles, blue by then, risen 2 m
  // in a step of a second, and 20 red ones born after them where it stands. The sort alone orders
  // them (one draw); the frames between the views change nothing the kept commands are made for,
  // so only the camera of the frame makes the keys.
  Scene scene;
  Camera camera = DarkScene(scene);
  const Entity e = Emitter(scene, "Layers", {0, 0, -6}, 40, false, {1, 0, 0, 1});
  ParticleEmitter& p = scene.registry.Get<ParticleEmitter>(e);
  p.speed = 2.0f;
  p.spread = 0.0f;
  p.box = glm::vec3(0.0f);
  p.life = 2.0f;
  p.colorCurve = {{1, 0, 0, 1}, {0, 0, 1, 1}, {0, 0, 1, 1}};  // blue from the middle of a life
  Spawn(scene, e, 20);
  Frame(scene, camera);
  p.pendingTime = 1.0f;
  Frame(scene, camera);
  Spawn(scene, e, 20);
  Frame(scene, camera);
  ASSERT_EQ(renderer_->Particles().Jobs().size(), 1u);

  struct View {
    const char* from;
    float y, pitch;
    bool blue;  // the near layer
  };
  for (const View& view : {View{"above", 12.0f, -89.0f, true}, View{"below", -12.0f, 89.0f, false},
                           View{"above again", 12.0f, -89.0f, true}}) {
    SCOPED_TRACE(view.from);
    camera.position = {0, view.y, -6};
    camera.pitch = view.pitch;
    int width = 0;
    const std::vector<uint8_t> picture = Picture(scene, camera, width);
    const glm::vec3 centre = Pixel(picture, width, 160, 100);
    const float near = view.blue ? centre.b : centre.r, far = view.blue ? centre.r : centre.b;
    EXPECT_GT(near, far * 2.0f + 40.0f) << centre.r << " " << centre.g << " " << centre.b;
  }
}

}  // namespace
}  // namespace qv
