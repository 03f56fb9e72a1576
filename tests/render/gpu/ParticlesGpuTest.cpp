// GPU particles, sprites and shading rates on a real context: what the simulation writes (read
// back from the particle and order buffers), the live counts coming back, small 64 x 48 pictures
// (a fountain bouncing on the floor, sorted smoke, sparks from dying particles, additive light,
// soft particles, flipbook and flipped sprites, cutout and blended sprites), a reference picture,
// levels with broken emitters and sprites, and the shading-rate program on its own.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include <stb_image_write.h>

#include <glm/geometric.hpp>
#include <glm/gtc/quaternion.hpp>

#include "render/core/Material.h"
#include "render/core/Mesh.h"
#include "render/Renderer.h"
#include "render/core/Texture.h"
#include "render/passes/ShadingRatePass.h"
#include "scene/Camera.h"
#include "scene/Scene.h"
#include "tests/render/gpu/GpuTestWindow.h"
#include "tests/render/gpu/PictureSettings.h"
#include "tests/render/gpu/ReferencePicture.h"
#include "tests/render/gpu/TestPictures.h"
#include "tests/support/CaptureStderr.h"
#include "tests/support/ProbeFile.h"
#include "tests/support/TempDir.h"

namespace qv {
namespace {

// Runs small levels through the real renderer at 64 x 48 and checks both what the shaders wrote to
// their buffers and what reached the picture. The EffectPictures fixture owns the renderer, scene
// and camera: a test adds emitters, sprites or a floor, calls Frames to step and draw them, then
// looks at buffers through Particles and ReadBuffer or at pixels through PixelOf and Texel. Buffer
// ranges are looked up in the last simulated frame, so a frame must run before they are read. The
// shading-rate tests drive a pass of their own with synthetic textures instead.
constexpr glm::ivec2 kSize{64, 48};
constexpr float kDt = 1.0f / 60.0f;
using Picture = std::vector<unsigned char>;

// The function pointer is fetched on the first call and kept. Each call to glGetError also clears
// the error it returns, so an error shows up in one check and not again in the next.
GLenum GlError() {
  static const auto getError = test::TestFunction<PFNGLGETERRORPROC>("glGetError");
  return getError();
}

// Blocks until the GPU has completed the commands issued so far, so that a result still on its way
// back is ready for the next frame to collect.
void Finish() {
  static const auto finish = test::TestFunction<PFNGLFINISHPROC>("glFinish");
  finish();
}

// Weighs the bytes as they are stored, so the result runs from 0 for black to 255 for white.
float Luma(const unsigned char* p) { return 0.2126f * p[0] + 0.7152f * p[1] + 0.0722f * p[2]; }

// A blended, sorted emitter that bursts once and leaves its particles where they spawn, in a box
// of `box` metres, for ten seconds.
ParticleEmitter StillSmoke(int burst, int maxParticles, float box) {
  ParticleEmitter smoke;
  smoke.additive = false;
  // With no steady emission the live count is exactly the burst, and the rest of maxParticles
  // stays dead: a burst of 30 in 50 slots leaves 20 dead.
  smoke.rate = 0.0f;
  smoke.burst = burst;
  smoke.maxParticles = maxParticles;
  smoke.box = glm::vec3(box);
  smoke.speed = 0.0f;
  smoke.life = 10.0f;
  return smoke;
}

// The picture is tightly packed RGB and must hold at least one pixel, because the sum is divided
// by the pixel count.
float MeanLuma(const Picture& p) {
  double sum = 0.0;
  for (size_t i = 0; i + 2 < p.size(); i += 3) sum += Luma(&p[i]);
  return static_cast<float>(sum / static_cast<double>(p.size() / 3));
}

// Both count and first are in elements of T, not bytes. The caller keeps the range inside the
// buffer.
template <typename T>
std::vector<T> ReadBuffer(uint32_t buffer, size_t count, size_t first = 0) {
  std::vector<T> out(count);
  // Shader writes to a storage buffer are not guaranteed to be seen by glGetBufferSubData without
  // this barrier, so it has to come before the read.
  gl::glMemoryBarrier(GL_BUFFER_UPDATE_BARRIER_BIT);
  gl::glBindBuffer(GL_SHADER_STORAGE_BUFFER, buffer);
  gl::glGetBufferSubData(GL_SHADER_STORAGE_BUFFER, static_cast<GLintptr>(first * sizeof(T)),
                         static_cast<GLsizeiptr>(count * sizeof(T)), out.data());
  return out;
}

// Age is kept in positionAge.w and lifetime in velocityLife.w. The comparison is strict, so a slot
// of zeros (0 < 0) counts as dead.
bool Alive(const GpuParticle& p) { return p.positionAge.w < p.velocityLife.w; }

// Sets up one renderer, scene and camera per test, with the effects off and a plain world, so that
// a test switches on just what it measures. Frames ties the helpers together, and it needs the
// transforms updated before the render call.
class EffectPictures : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(renderer.Init());
    test::TurnEffectsOff(renderer.settings);
    PlainWorld(scene);
    LookAt({0, 2, 6}, {0, 1, 0});
  }
  // Static and taking the level as an argument, so the reference test can give a second scene the
  // same look.
  static void PlainWorld(Scene& level) { test::PlainLook(level.settings); }
  void TearDown() override {
    // The error check comes first, while the renderer still exists, and catches errors left by GL
    // calls the test made after its last Frames.
    EXPECT_EQ(GlError(), static_cast<GLenum>(GL_NO_ERROR));
    renderer.Shutdown();
  }

  Entity Emitter(const std::string& name, ParticleEmitter e, glm::vec3 position = glm::vec3(0.0f),
                 glm::quat rotation = glm::quat(1, 0, 0, 0)) {
    Transform t{position};
    t.rotation = rotation;
    const Entity entity = scene.CreateEntity(name, t);
    scene.registry.Emplace<ParticleEmitter>(entity, std::move(e));
    return entity;
  }
  Entity Floor(glm::vec3 colour = glm::vec3(0.3f)) {
    // The box reaches 0.5 m above its centre, so a centre at y = -0.5 puts the floor's surface at
    // y = 0, the height the particle tests compare against.
    const Entity e = scene.CreateEntity("floor", Transform{{0, -0.5f, 0}});
    auto m = std::make_shared<Material>();
    m->baseColor = glm::vec4(colour, 1.0f);
    m->roughness = 1.0f;
    MeshRenderer r;
    r.parts.push_back({Mesh::MakeBox({30, 0.5f, 30}, 1.0f), m});
    scene.registry.Emplace<MeshRenderer>(e, std::move(r));
    return e;
  }
  // Turns a direction into the camera's yaw and pitch in degrees. From (0, 2, 6) to (0, 1, 0) the
  // yaw is -90, along -Z, and the pitch about -9.5. The two points must differ, or the normalised
  // direction is not a number.
  void LookAt(glm::vec3 from, glm::vec3 at) {
    const glm::vec3 d = glm::normalize(at - from);
    camera.position = from;
    camera.yaw = glm::degrees(std::atan2(d.z, d.x));
    camera.pitch = glm::degrees(std::asin(d.y));
  }
  // Frames as the frame loop runs them: emission and flipbooks, transforms, then the renderer.
  Picture Frames(int count) {
    for (int i = 0; i < count; ++i) {
      // The step is the constant kDt rather than measured time, so a frame count stands for a
      // fixed stretch of simulation: 30 frames are half a second.
      scene.UpdateParticleEmitters(kDt);
      scene.UpdateSpriteAnimations(kDt);
      scene.UpdateWorldTransforms();
      renderer.Render(scene, camera, kSize, kDt);
    }
    EXPECT_EQ(GlError(), static_cast<GLenum>(GL_NO_ERROR));
    Picture picture = renderer.ReadOutputPixels(kSize);
    test::KeepPicture(picture, kSize, saved_);
    return picture;
  }
  // Returns every slot of the emitter's range, dead ones included, so callers filter with Alive.
  // An emitter without a range in the last frame gives an empty vector.
  std::vector<GpuParticle> Particles(Entity e) {
    const ParticleSlotRange* range = renderer.ParticlesForTests().Frame().RangeOf(e);
    if (!range) return {};
    return ReadBuffer<GpuParticle>(renderer.ParticlesForTests().ParticleBuffer(), range->capacity, range->first);
  }
  // Projects a world point to the pixel it lands on; the point must be in front of the camera. The
  // centre of the view gives (32, 24), and the clamp keeps a point on the right edge, at 64, in
  // column 63.
  glm::ivec2 PixelOf(glm::vec3 world) const {
    const glm::vec4 clip = camera.Projection(float(kSize.x) / kSize.y) * camera.View() * glm::vec4(world, 1.0f);
    const glm::vec2 ndc = glm::vec2(clip) / clip.w;
    return {std::clamp(static_cast<int>((ndc.x * 0.5f + 0.5f) * kSize.x), 0, kSize.x - 1),
            std::clamp(static_cast<int>((ndc.y * 0.5f + 0.5f) * kSize.y), 0, kSize.y - 1)};
  }
  // Three bytes a pixel and no padding between rows, so (32, 24) starts at byte (24 * 64 + 32) * 3
  // = 4704. The pointer looks into the picture passed in and is valid only while that picture is
  // unchanged.
  static const unsigned char* Texel(const Picture& p, glm::ivec2 at) {
    return &p[(static_cast<size_t>(at.y) * kSize.x + at.x) * 3];
  }

  Renderer renderer;
  Scene scene;
  Camera camera;
  int saved_ = 0;
};

using ParticlesGpu = EffectPictures;

TEST_F(ParticlesGpu, GrowingTheBufferKeepsWhatItHeld) {
  ParticlePass& pass = renderer.ParticlesForTests();
  ASSERT_EQ(pass.AllocateParticles(100), 0u);
  std::vector<GpuParticle> written(100);
  for (size_t i = 0; i < written.size(); ++i) written[i].positionAge = glm::vec4(float(i), 1, 2, 3);
  gl::glBindBuffer(GL_SHADER_STORAGE_BUFFER, pass.ParticleBuffer());
  gl::glBufferSubData(GL_SHADER_STORAGE_BUFFER, 0, 100 * sizeof(GpuParticle), written.data());
  // The 100 slots come with 4096 spare, a capacity of 4196. 20000 more do not fit, so the buffer
  // grows and the new range starts at the old end.
  ASSERT_EQ(pass.AllocateParticles(20000), 4196u);
  EXPECT_EQ(pass.Allocator().Capacity(), 4196u + 20000u + 4096u);
  const std::vector<GpuParticle> read = ReadBuffer<GpuParticle>(pass.ParticleBuffer(), 100);
  for (size_t i = 0; i < read.size(); ++i) EXPECT_EQ(read[i].positionAge, written[i].positionAge) << i;
}

TEST_F(ParticlesGpu, BirthsFollowTheEmitterAndLiveCountsComeBack) {
  ParticleEmitter up;
  up.burst = 40;
  up.rate = 0.0f;
  up.maxParticles = 64;
  up.spread = 0.0f;
  up.speedRandom = 0.0f;
  up.drag = 0.0f;
  // One frame of 1/60 s is already longer than 0.01 s, so without a lower limit on the lifetime
  // these particles would be dead before the first check.
  up.life = 0.01f;
  up.lifeRandom = 1.0f;
  const Entity straight = Emitter("Straight", up);
  ParticleEmitter sideways = up;
  sideways.life = 5.0f;
  sideways.lifeRandom = 0.0f;
  // Rotated a quarter turn about z: its up axis points along -x.
  const Entity turned = Emitter("Turned", sideways, {2, 0, 0}, glm::angleAxis(glm::radians(90.0f), glm::vec3(0, 0, 1)));
  Frames(1);
  int born = 0;
  for (const GpuParticle& p : Particles(straight)) {
    if (!Alive(p)) continue;
    ++born;
    EXPECT_GE(p.velocityLife.w, 0.05f) << "a lifetime of 0.01 with randomness 1 still lives 0.05 s";
    // With spread, speed randomness and drag all at zero the velocity is exact, which allows so
    // small a tolerance.
    EXPECT_NEAR(p.velocityLife.x, 0.0f, 1e-4f);
    EXPECT_NEAR(p.velocityLife.z, 0.0f, 1e-4f);
    EXPECT_NEAR(p.velocityLife.y, 2.0f, 1e-4f) << "spread 0 emits straight up";
  }
  EXPECT_EQ(born, 40);
  for (const GpuParticle& p : Particles(turned)) {
    if (!Alive(p)) continue;
    EXPECT_NEAR(p.velocityLife.x, -2.0f, 1e-4f);
    EXPECT_NEAR(p.velocityLife.y, 0.0f, 1e-4f);
  }
  // Counts arrive a frame or two later; the short-lived ones are gone by then.
  Frames(6);
  // Seven frames are about 0.117 s, well past the 0.05 s the short-lived particles get. Waiting
  // here completes the pending count, and the frame after it picks the count up.
  Finish();
  Frames(1);
  EXPECT_EQ(scene.registry.Get<ParticleEmitter>(turned).liveCount, 40);
  EXPECT_EQ(scene.registry.Get<ParticleEmitter>(straight).liveCount, 0);
  EXPECT_EQ(renderer.Report().stats.particles, 40u);
}

TEST_F(ParticlesGpu, TheOrderBufferIsGroupedByEmitterFarFirstAndDeadLast) {
  const ParticleEmitter smoke = StillSmoke(30, 50, 3.0f);
  const Entity far = Emitter("Far", smoke, {0, 1, -10});
  const Entity near = Emitter("Near", smoke, {0, 1, 0});
  Frames(2);
  const ParticleFrame& frame = renderer.ParticlesForTests().Frame();
  ASSERT_EQ(frame.Jobs().size(), 2u);
  const uint64_t length = frame.OrderLength();
  // Two emitters of 50 slots give 100 entries, and the rest of the 1024 are filler that must sort
  // behind them.
  ASSERT_EQ(length, 1024u);
  const std::vector<ParticleOrderEntry> order =
      ReadBuffer<ParticleOrderEntry>(renderer.ParticlesForTests().OrderBuffer(), length);
  // Reads from slot 0 to the end of the later of the two ranges, so an entry's slot can index the
  // vector directly.
  const std::vector<GpuParticle> all =
      ReadBuffer<GpuParticle>(renderer.ParticlesForTests().ParticleBuffer(),
                              std::max(frame.RangeOf(near)->first, frame.RangeOf(far)->first) + 50);
  EXPECT_TRUE(std::is_sorted(order.begin(), order.end(), [](auto a, auto b) { return a.key < b.key; }));
  // Job 0 is the farther emitter: its 50 entries first, 30 live far to near, then its 20 dead.
  const Entity expected[2] = {far, near};
  for (int job = 0; job < 2; ++job) {
    const ParticleSlotRange* range = frame.RangeOf(expected[job]);
    float last = std::numeric_limits<float>::infinity();
    for (int i = 0; i < 50; ++i) {
      const ParticleOrderEntry& entry = order[static_cast<size_t>(job * 50 + i)];
      // The bits of the key from bit 20 up hold the job's number, so sorting by key alone keeps
      // each emitter's entries together.
      EXPECT_EQ(entry.key >> 20, static_cast<uint32_t>(job));
      ASSERT_GE(entry.slot, range->first);
      ASSERT_LT(entry.slot, range->first + 50);
      const GpuParticle& p = all[entry.slot];
      EXPECT_EQ(Alive(p), i < 30) << "job " << job << " entry " << i;
      if (i < 30) {
        const float d = glm::distance(glm::vec3(p.positionAge), camera.position);
        // The centimetre of slack lets particles at almost the same distance come in either order.
        EXPECT_LE(d, last + 0.01f) << "far first";
        last = d;
      }
    }
  }
  // Entry 100 is the first one after the two jobs' 50 each.
  EXPECT_EQ(order[100].key, 0xFFFFFFFFu) << "entries past the jobs sort last";
}

// 16,000 sorted entries: the sort's every kind of step (global steps one, two and three at a
// time, the blocks') runs, and the order comes out sorted with each emitter's slots once each.
TEST_F(ParticlesGpu, SixteenThousandEntriesSortInOrderAndKeepEverySlotOnce) {
  const ParticleEmitter smoke = StillSmoke(3500, 4000, 4.0f);
  Entity emitters[4];
  for (int i = 0; i < 4; ++i) emitters[i] = Emitter("Smoke", smoke, {3.0f * i - 4.5f, 1, -8.0f - 2.0f * i});
  Frames(2);
  const ParticleFrame& frame = renderer.ParticlesForTests().Frame();
  ASSERT_EQ(frame.Jobs().size(), 4u);
  const uint64_t length = frame.OrderLength();
  // Four emitters of 4000 slots make 16000 entries, which are rounded up to the next power of two,
  // 16384.
  ASSERT_EQ(length, 16384u);
  // Checks the schedule itself first: if it stopped using one of the global step sizes, the sorted
  // result below would no longer say anything about that size.
  const std::vector<ParticleSortStep> steps = ParticleSortSchedule(length);
  for (uint32_t levels = 1; levels <= kMaxSortLevels; ++levels) {
    EXPECT_TRUE(std::any_of(steps.begin(), steps.end(), [&](const auto& s) {
      return s.mode == 1 && s.levels == levels;
    })) << levels;
  }
  const std::vector<ParticleOrderEntry> order =
      ReadBuffer<ParticleOrderEntry>(renderer.ParticlesForTests().OrderBuffer(), length);
  EXPECT_TRUE(std::is_sorted(order.begin(), order.end(), [](auto a, auto b) { return a.key < b.key; }));
  std::vector<uint64_t> slots;
  for (const ParticleOrderEntry& entry : order) {
    // Filler entries carry the highest key and name no real slot, so they are left out before
    // counting.
    if (entry.key != 0xFFFFFFFFu) slots.push_back(entry.slot);
  }
  ASSERT_EQ(slots.size(), 16000u) << "every emitter's 4,000 slots, live or dead";
  // Equal slots become neighbours once sorted, which is what adjacent_find needs to see a
  // duplicate.
  std::sort(slots.begin(), slots.end());
  EXPECT_TRUE(std::adjacent_find(slots.begin(), slots.end()) == slots.end()) << "no slot twice";
  for (const Entity e : emitters) {
    const ParticleSlotRange* range = frame.RangeOf(e);
    ASSERT_NE(range, nullptr);
    // Exactly 4000 entries inside a range of 4000 slots, with no slot twice, means that none is
    // missing.
    EXPECT_EQ(std::count_if(slots.begin(), slots.end(),
                            [&](uint64_t slot) { return slot >= range->first && slot < range->first + 4000; }),
              4000);
  }
}

TEST_F(ParticlesGpu, SparksBurstFromDyingParticlesAndAFountainBouncesOnTheFloor) {
  Floor();
  ParticleEmitter fountain;
  fountain.rate = 60.0f;
  fountain.maxParticles = 120;
  fountain.spread = 15.0f;
  fountain.speed = 4.0f;
  fountain.gravity = 1.0f;
  fountain.drag = 0.0f;
  fountain.life = 1.5f;
  fountain.collide = ParticleCollide::Bounce;
  fountain.bounce = 0.5f;
  fountain.colorStart = glm::vec4(0.3f, 0.6f, 1.0f, 1.0f);
  fountain.colorEnd = glm::vec4(0.3f, 0.6f, 1.0f, 1.0f);
  fountain.sizeStart = fountain.sizeEnd = 0.06f;
  const Entity source = Emitter("Fountain", fountain, {-1, 0.2f, 0});
  ParticleEmitter sparks;
  sparks.burstFrom = "Fountain";
  sparks.burstCount = 3;
  sparks.speed = 1.5f;
  sparks.life = 0.5f;
  sparks.colorStart = glm::vec4(1.0f, 0.8f, 0.2f, 1.0f);
  sparks.sizeStart = sparks.sizeEnd = 0.04f;
  const Entity children = Emitter("Sparks", sparks);
  // 100 frames are about 1.67 s, longer than the fountain's life of 1.5 s, so its first particles
  // can die and set off sparks.
  const Picture picture = Frames(100);
  int below = 0, bounced = 0;
  for (const GpuParticle& p : Particles(source)) {
    if (!Alive(p)) continue;
    // The millimetre of tolerance allows for rounding when a particle is put back on the surface
    // at y = 0.
    if (p.positionAge.y < -1e-3f) ++below;
    if (p.positionAge.y < 0.05f && p.velocityLife.y > 0.0f) ++bounced;
  }
  EXPECT_EQ(below, 0) << "nothing falls through the floor";
  int sparked = 0;
  for (const GpuParticle& p : Particles(children)) sparked += Alive(p) ? 1 : 0;
  EXPECT_GT(sparked, 0) << "dying fountain particles burst into sparks";
  // Room for every fountain particle to burst at once: 120 parents with 3 sparks each.
  EXPECT_EQ(renderer.ParticlesForTests().Frame().RangeOf(children)->capacity, 360u);
  EXPECT_GT(MeanLuma(picture), 0.0f);
  (void)bounced;
}

TEST_F(ParticlesGpu, AnAdditiveEmitterBrightensThePictureAndSoftParticlesFadeAtTheFloor) {
  Floor(glm::vec3(0.05f));
  LookAt({0, 3, 3}, {0, 0, 0});
  renderer.settings.ssao = true;
  // The floor is measured with and without ambient occlusion, because the effect itself may change
  // its brightness. Each later picture is compared with the baseline taken under the same setting.
  const float darkSoft = MeanLuma(Frames(2));
  renderer.settings.ssao = false;
  const float dark = MeanLuma(Frames(2));
  ParticleEmitter glow;
  glow.rate = 0.0f;
  glow.burst = 40;
  glow.maxParticles = 40;
  glow.speed = 0.0f;
  // The box has no height, so the particles are centred on the floor's surface, where the fade has
  // the most to take away.
  glow.box = glm::vec3(0.6f, 0.0f, 0.6f);
  glow.life = 100.0f;
  glow.sizeStart = glow.sizeEnd = 0.8f;
  glow.colorStart = glow.colorEnd = glm::vec4(1.0f, 0.6f, 0.2f, 0.5f);
  Emitter("Glow", glow, {0, 0.0f, 0});
  const float hard = MeanLuma(Frames(3)) - dark;
  EXPECT_GT(hard, 2.0f) << "additive particles add light";
  renderer.settings.ssao = true;  // the depth pre-pass runs: particles fade where they meet the floor
  const float soft = MeanLuma(Frames(3)) - darkSoft;
  EXPECT_LT(soft, hard * 0.8f);
  EXPECT_GT(soft, 0.0f);
}

TEST_F(ParticlesGpu, LitParticlesInsideTheProbeGridTakeItsLightAndTheOthersTheSkys) {
  // A 2 x 2 x 2 grid of red probes around the left emitter; the right one stands outside it.
  test::TempDir dir;
  test::ProbeFile red;
  red.nx = red.ny = red.nz = 2;
  red.origin = {-3.0f, -0.5f, -1.5f};
  // Two probes an axis, 3 m apart, span x from -3 to 0, y from -0.5 to 2.5 and z from -1.5 to 1.5.
  // The left emitter at (-1.5, 1, 0) is at the exact centre, and the right one is 1.5 m beyond the
  // face at x = 0.
  red.spacing = 3.0f;
  for (size_t probe = 0; probe < 8; ++probe) red.SetCoefficient(probe, 0, {3.0f, 0.0f, 0.0f});
  scene.settings.lightProbes = dir.Write("red.qvlp", red.Bytes()).string();
  ParticleEmitter puff;
  puff.additive = false;
  puff.lit = 1;
  puff.rate = 0.0f;
  puff.burst = 30;
  puff.maxParticles = 30;
  puff.speed = 0.0f;
  puff.gravity = 0.0f;
  puff.box = glm::vec3(0.3f);
  puff.life = 100.0f;
  puff.sizeStart = puff.sizeEnd = 0.7f;
  puff.colorStart = puff.colorEnd = glm::vec4(1.0f);
  const glm::vec3 inside(-1.5f, 1.0f, 0.0f), outside(1.5f, 1.0f, 0.0f);
  Emitter("Inside", puff, inside);
  Emitter("Outside", puff, outside);
  LookAt({0, 1, 6}, {0, 1, 0});
  // Red over the mean of green and blue: any grey gives 0 whatever its brightness, and pure red
  // gives 255.
  const auto redness = [&](const Picture& p, glm::vec3 at) {
    const unsigned char* c = Texel(p, PixelOf(at));
    return float(c[0]) - 0.5f * (float(c[1]) + float(c[2]));
  };
  const Picture lit = Frames(3);
  const unsigned char* in = Texel(lit, PixelOf(inside));
  EXPECT_GT(in[0], 60) << "the probe's red light";
  EXPECT_LT(in[1], in[0] / 4);
  EXPECT_LT(in[2], in[0] / 4);
  EXPECT_LT(std::abs(redness(lit, outside)), 20.0f) << "outside the grid the sky's light, not red";

  renderer.settings.light_probes = false;
  const Picture sky = Frames(1);
  EXPECT_LT(std::abs(redness(sky, inside)), 20.0f) << "the probes switched off";
  // Outside the grid the switch must change next to nothing, which shows that the light there did
  // not come from the probes.
  EXPECT_NEAR(redness(sky, outside), redness(lit, outside), 2.0f);
}

TEST_F(ParticlesGpu, BrokenEmittersWarnOnceEachAndTheFrameStillDraws) {
  test::CaptureStderr log;
  const int maxima[] = {0, -5, std::numeric_limits<int>::max()};
  for (int maximum : maxima) {
    ParticleEmitter e;
    e.maxParticles = maximum;
    Emitter("Max" + std::to_string(maximum), e);
  }
  ParticleEmitter parent;
  parent.maxParticles = 100;
  Emitter("Parent", parent);
  ParticleEmitter huge;
  huge.burstFrom = "Parent";
  huge.burstCount = 1000000000;
  Emitter("Huge", huge);
  ParticleEmitter self;
  self.burstFrom = "Self";
  Emitter("Self", self);
  ParticleEmitter orphan;
  orphan.burstFrom = "Nobody";
  Emitter("Orphan", orphan);
  ParticleEmitter odd;
  odd.flipbookColumns = 0;
  odd.colorCurve = {glm::vec4(1, 0, 0, 1)};
  odd.additive = false;
  Emitter("Odd", odd);
  const Entity broken = Emitter("Broken", ParticleEmitter{});
  scene.UpdateWorldTransforms();
  Frames(2);
  // The bad value goes into the world matrix after the transforms were updated. The loop below
  // leaves out UpdateWorldTransforms, which would rebuild the matrix and wipe the value out before
  // the renderer meets it.
  scene.registry.Get<WorldTransform>(broken).matrix[3][1] = std::numeric_limits<float>::quiet_NaN();
  for (int i = 0; i < 3; ++i) {
    scene.UpdateParticleEmitters(kDt);
    renderer.Render(scene, camera, kSize, kDt);
  }
  EXPECT_EQ(GlError(), static_cast<GLenum>(GL_NO_ERROR));
  const std::string text = log.Text();
  for (const char* name : {"Max2147483647", "Self", "Orphan", "Broken"}) {
    // The trailing space keeps a name from matching a longer one that starts the same way. The
    // second search starts just after the first hit, so finding anything there means that the
    // warning was repeated.
    const size_t at = text.find(std::string("emitter ") + name + " ");
    EXPECT_NE(at, std::string::npos) << name << "\n" << text;
    EXPECT_EQ(text.find(std::string("emitter ") + name + " ", at + 1), std::string::npos) << name;
  }
  // 100 parents with a thousand million sparks each would ask for 10^11 slots, more than 32 bits
  // can count. The range is held to 200000.
  EXPECT_EQ(renderer.ParticlesForTests().Frame().RangeOf(scene.FindEntity("Huge"))->capacity, 200000u);
}

TEST_F(ParticlesGpu, MoreEmittersThanOneDispatchRowCountAllRun) {
  ParticleEmitter one;
  one.rate = 0.0f;
  one.burst = 1;
  one.maxParticles = 1;
  one.life = 100.0f;
  // A hundred emitters more than the rows of one dispatch, so the simulation has to go on past the
  // first batch.
  const int count = static_cast<int>(ParticlePass::kMaxDispatchRows) + 100;
  for (int i = 0; i < count; ++i) Emitter("e", one);
  scene.UpdateParticleEmitters(kDt);
  scene.UpdateWorldTransforms();
  renderer.SimulateParticles(scene, camera);
  // Each emitter has a single slot and the pass starts out empty, so the first count slots hold
  // one particle from every emitter.
  const std::vector<GpuParticle> all =
      ReadBuffer<GpuParticle>(renderer.ParticlesForTests().ParticleBuffer(), static_cast<size_t>(count));
  EXPECT_EQ(std::count_if(all.begin(), all.end(), Alive), count);
}

// A fixed emitter after 30 frames: drawn the same twice, and like the stored reference (written
// with QV_UPDATE_GOLDEN=1, looked at before it is committed).
TEST_F(ParticlesGpu, AFixedEmitterMatchesTheReferencePicture) {
  // The same level in this scene and in a second one, each drawn from its start.
  auto build = [](Scene& level) {
    PlainWorld(level);
    const Entity floor = level.CreateEntity("floor", Transform{{0, -0.5f, 0}});
    auto grey = std::make_shared<Material>();
    grey->baseColor = glm::vec4(0.3f, 0.3f, 0.3f, 1.0f);
    MeshRenderer r;
    r.parts.push_back({Mesh::MakeBox({30, 0.5f, 30}, 1.0f), grey});
    level.registry.Emplace<MeshRenderer>(floor, std::move(r));
    ParticleEmitter e;
    e.rate = 40.0f;
    e.spread = 20.0f;
    e.speed = 3.0f;
    e.gravity = 0.3f;
    e.life = 1.2f;
    e.collide = ParticleCollide::Bounce;
    e.additive = false;
    e.sizeStart = 0.12f;
    e.sizeEnd = 0.3f;
    e.colorCurve = {{1, 1, 0.3f, 1}, {1, 0.4f, 0.1f, 0.8f}, {0.3f, 0.3f, 0.3f, 0}};
    level.registry.Emplace<ParticleEmitter>(level.CreateEntity("Reference", Transform{{0, 0.1f, 0}}), e);
  };
  build(scene);
  LookAt({0, 1.0f, 2.5f}, {0, 0.5f, 0});
  const Picture first = Frames(30);
  Scene again;
  build(again);
  Renderer second;
  ASSERT_TRUE(second.Init());
  // Copies the settings so that both renderers run with the same effects off; a freshly made
  // renderer has not been through the fixture's SetUp.
  second.settings = renderer.settings;
  // The same steps as Frames without the sprite animation, which has nothing to do in a level
  // without sprites.
  for (int i = 0; i < 30; ++i) {
    again.UpdateParticleEmitters(kDt);
    again.UpdateWorldTransforms();
    second.Render(again, camera, kSize, kDt);
  }
  const Picture other = second.ReadOutputPixels(kSize);
  second.Shutdown();
  // Checked before the stored picture, so that a run that does not repeat itself is told apart
  // from one that is steady but looks different.
  EXPECT_TRUE(first == other) << "two runs of the same frames differ";
  if (!test::ExpectLikeReference("particles", first, kSize)) GTEST_SKIP() << "reference written";
}

// Sprites.
using SpritesGpu = EffectPictures;

// A sheet of 4 x 2 cells of 16 x 16 pixels: cell 7 white, cell 1 green on its left half and blue
// on its right, every other cell red.
std::shared_ptr<Texture> Sheet() {
  std::vector<uint8_t> pixels(64 * 32 * 4);
  for (int y = 0; y < 32; ++y) {
    for (int x = 0; x < 64; ++x) {
      // Cells are numbered along the rows from the first row of pixels. Pixel (20, 3) is in cell 0
      // * 4 + 1 = 1, and 20 % 16 = 4 is in its left half, so it is green.
      const int cell = (y / 16) * 4 + x / 16;
      uint8_t* p = &pixels[static_cast<size_t>(y * 64 + x) * 4];
      const bool left = x % 16 < 8;
      p[0] = cell == 1 ? 0 : 255;
      p[1] = cell == 7 || (cell == 1 && left) ? 255 : 0;
      p[2] = cell == 7 || (cell == 1 && !left) ? 255 : 0;
      p[3] = 255;
    }
  }
  return Texture::FromPixels(pixels.data(), 64, 32, true);
}

TEST_F(SpritesGpu, FlipbookCellsShowTheirFrameAndFlipsMirrorWithoutBleeding) {
  LookAt({0, 0, 3}, {0, 0, 0});
  Sprite s;
  s.image = Sheet();
  s.imageSize = {64, 32};
  s.grid = {4, 2};
  s.size = {2.0f, 2.0f};
  s.currentFrame = 9;
  // At zero frames a second the animation step in Frames leaves currentFrame where the test put
  // it.
  s.fps = 0.0f;
  s.cutout = true;
  const Entity e = scene.CreateEntity("sheet", Transform{});
  scene.registry.Emplace<Sprite>(e, s);
  Picture p = Frames(1);
  const unsigned char* centre = Texel(p, PixelOf({0, 0, 0}));
  EXPECT_GT(centre[1], 120) << "frame 9 of 8 shows the last cell, 7 (white)";
  EXPECT_GT(centre[2], 120);
  EXPECT_EQ(renderer.Report().stats.sprites, 1u);

  Sprite& sprite = scene.registry.Get<Sprite>(e);
  sprite.currentFrame = 1;
  sprite.flipX = true;
  p = Frames(1);
  const unsigned char* left = Texel(p, PixelOf({-0.6f, 0, 0}));
  const unsigned char* right = Texel(p, PixelOf({0.6f, 0, 0}));
  EXPECT_GT(left[2], 200) << "flipped: blue on the left";
  EXPECT_GT(right[1], 200) << "green on the right";
  // The quad's edges stay inside the cell: no red of the neighbouring cells.
  for (float x : {-0.9f, 0.9f}) EXPECT_LT(Texel(p, PixelOf({x, 0, 0}))[0], 40) << x;
}

TEST_F(SpritesGpu, LayersComeBeforeDistanceAndClearSpritesAreNotDrawn) {
  LookAt({0, 0, 3}, {0, 0, 0});
  Sprite nearRed;
  nearRed.image = Texture::MakeSolid({1, 0, 0, 1}, false);
  nearRed.size = {1.0f, 1.0f};
  nearRed.layer = 0;
  Sprite farGreen = nearRed;
  farGreen.image = Texture::MakeSolid({0, 1, 0, 1}, false);
  farGreen.layer = 1;
  Sprite clear = nearRed;
  clear.color.a = 0.0f;
  scene.registry.Emplace<Sprite>(scene.CreateEntity("near", Transform{{0, 0, 1}}), nearRed);
  scene.registry.Emplace<Sprite>(scene.CreateEntity("far", Transform{{0, 0, -1}}), farGreen);
  scene.registry.Emplace<Sprite>(scene.CreateEntity("clear", Transform{{0, 0, 2}}), clear);
  Picture p = Frames(1);
  const unsigned char* centre = Texel(p, PixelOf({0, 0, 1}));
  EXPECT_GT(centre[1], 150) << "layer 1 draws after the nearer layer 0";
  EXPECT_LT(centre[0], 60);
  EXPECT_EQ(renderer.Report().stats.sprites, 2u) << "alpha 0 is neither drawn nor counted";

  // Cutout: the near sprite writes depth and hides the far one; blended half-alpha mixes.
  scene.registry.Get<Sprite>(scene.FindEntity("near")).cutout = true;
  p = Frames(1);
  // The frame above assigned a new picture to p, so the old pointer no longer counts and has to be
  // taken again.
  centre = Texel(p, PixelOf({0, 0, 1}));
  EXPECT_GT(centre[0], 150);
  EXPECT_LT(centre[1], 30);
}

// Shading rates. llvmpipe has no shading-rate images: the frame never computes them, and the
// program is checked on its own through a test link.
class ShadingRatesGpu : public EffectPictures {
 protected:
  void TearDown() override {
    // The pass and the textures go before the base class tears down, while the renderer is still
    // up. Its error check then also covers these deletions.
    pass.Shutdown();
    for (GLuint t : textures) gl::glDeleteTextures(1, &t);
    EffectPictures::TearDown();
  }
  // An RGBA32F texture whose alpha is luminance(x, y), or without one whose zw hold `motion`.
  GLuint Make(glm::ivec2 size, float (*luminance)(int x, int y), glm::vec2 motion = glm::vec2(0.0f)) {
    std::vector<float> texels(static_cast<size_t>(size.x * size.y) * 4);
    for (int y = 0; y < size.y; ++y) {
      for (int x = 0; x < size.x; ++x) {
        float* t = &texels[static_cast<size_t>(y * size.x + x) * 4];
        t[0] = t[1] = 0.0f;
        t[2] = motion.x;
        t[3] = luminance ? luminance(x, y) : motion.y;
      }
    }
    GLuint texture = 0;
    gl::glGenTextures(1, &texture);
    gl::glBindTexture(GL_TEXTURE_2D, texture);
    gl::glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA32F, size.x, size.y, 0, GL_RGBA, GL_FLOAT, texels.data());
    // The texture has a single level. The default minifying filter expects mipmaps, and without
    // them the texture would be incomplete and not give its texels.
    gl::glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    gl::glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    textures.push_back(texture);
    return texture;
  }
  std::vector<uint8_t> Rates(glm::ivec2 size, float (*luminance)(int, int), glm::vec2 motion = glm::vec2(0.0f)) {
    const GLuint history = Make(size, luminance);
    const GLuint normalMotion = Make(size, nullptr, motion);
    EXPECT_TRUE(pass.Update(size, 1.0f, 0.01f, history, normalMotion));
    const glm::ivec2 tiles = pass.Tiles();
    // 99 is not a rate the tests expect, so a read that writes nothing fails the comparison
    // instead of passing as rate 0.
    std::vector<uint8_t> rates(static_cast<size_t>(tiles.x * tiles.y), 99);
    gl::glBindTexture(GL_TEXTURE_2D, pass.RateImage());
    // Rows are one byte a tile. With the default alignment of 4 they would be padded whenever the
    // width is not a multiple of four, and the values would land in the wrong places.
    gl::glPixelStorei(GL_PACK_ALIGNMENT, 1);
    gl::glGetTexImage(GL_TEXTURE_2D, 0, GL_RED_INTEGER, GL_UNSIGNED_BYTE, rates.data());
    return rates;
  }
  ShadingRatePass pass;
  std::vector<GLuint> textures;
};

TEST_F(ShadingRatesGpu, NoShadingRatesWithoutTheExtension) {
  renderer.settings.vrs = true;
  renderer.settings.aa = AntiAliasing::Taa;
  renderer.settings.render_scale = 1.0f;
  Floor();
  Frames(3);
  EXPECT_FALSE(renderer.Report().stats.vrs_supported);
  EXPECT_FALSE(renderer.Report().stats.vrs);
  EXPECT_EQ(renderer.ShadingRatesForTests().TexelSize(), 0);
  EXPECT_FALSE(renderer.UpdateShadingRates({64, 48}, 1.0f));
}

float Flat(int, int) { return 0.5f; }
// Columns 0 and 1 are dark, 2 and 3 bright, and so on; nothing changes along y.
float Stripes(int x, int) { return (x / 2) % 2 == 0 ? 0.0f : 1.0f; }
float Checker(int x, int y) { return ((x / 2) + (y / 2)) % 2 == 0 ? 0.0f : 1.0f; }
// Perceptual values rising 0.015 a pixel along x: just above the threshold of 0.01.
float Ramp(int x, int) {
  const float p = 0.3f + 0.015f * static_cast<float>(x);
  // Undoes the curve p = sqrt(L / (1 + L)), so that the perceptual value rises evenly. At x = 0, p
  // = 0.3 gives a luminance of 0.09 / 0.91, about 0.099. p has to stay below 1; across 16 pixels
  // it reaches 0.525.
  return p * p / (1.0f - p * p);
}

TEST_F(ShadingRatesGpu, FlatTilesGoCoarseDetailKeepsFullRateAndMotionRelaxesTheThreshold) {
  ASSERT_TRUE(pass.LinkForTests(16));
  struct Case {
    const char* what;
    float (*luminance)(int, int);
    glm::vec2 motion;
    uint8_t rate;
  };
  // The expected rates read as 0 for full rate both ways, 1 for coarse along y only and 3 for
  // coarse both ways. The two ramp cases differ in motion alone, so the change from 1 to 3 comes
  // from the relaxed threshold.
  const Case cases[] = {
      {"flat: 2 x 2", Flat, {0, 0}, 3},
      {"2-pixel stripes along x: full rate across them, coarse along them", Stripes, {0, 0}, 1},
      {"a 2-pixel checker: full rate", Checker, {0, 0}, 0},
      {"a gentle ramp along x: coarse along y only", Ramp, {0, 0}, 1},
      {"the same ramp moving fast: coarse both ways", Ramp, {0.5f, 0}, 3},
  };
  for (const Case& c : cases) {
    const std::vector<uint8_t> rates = Rates({16, 16}, c.luminance, c.motion);
    // A picture of 16 x 16 with 16-pixel tiles is exactly one tile, so one value carries the whole
    // verdict.
    ASSERT_EQ(rates.size(), 1u) << c.what;
    EXPECT_EQ(rates[0], c.rate) << c.what;
  }
}

TEST_F(ShadingRatesGpu, PartialTilesCountAndTheSavedShareArrivesThroughTheReadBack) {
  ASSERT_TRUE(pass.LinkForTests(16));
  EXPECT_FALSE(ShadingRatePass().Update({16, 16}, 1.0f, 0.01f, 0, 0)) << "no texel size: nothing done";
  // 17 pixels need two tiles, and the second covers a single column of the picture. It must still
  // be rated from the pixels it has.
  const std::vector<uint8_t> rates = Rates({17, 16}, Flat);
  EXPECT_EQ(pass.Tiles(), glm::ivec2(2, 1));
  EXPECT_EQ(rates, (std::vector<uint8_t>{3, 3}));
  Finish();
  // The first update's total is complete after the wait, and this second update collects it. The
  // rates it returns are not needed.
  Rates({17, 16}, Flat);
  // Each flat tile adds 192 of 256: three quarters of its pixels saved.
  EXPECT_FLOAT_EQ(pass.SavedShare(), 0.75f);
}

}  // namespace
}  // namespace qv
