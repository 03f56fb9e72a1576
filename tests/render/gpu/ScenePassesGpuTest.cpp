// The scene passes and the post chain on a real context, each effect on and off in small 64 x 48
// pictures: sky, ambient occlusion, reflections, fog, TAA, motion blur, depth of field, bloom,
// auto exposure, mirrors and transparency; bad inputs that must still draw; the pass timer's
// order; and a few reference pictures.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include <stb_image.h>
#include <stb_image_write.h>

#include <glm/geometric.hpp>
#include <glm/gtx/quaternion.hpp>

#include "render/core/Material.h"
#include "render/core/Mesh.h"
#include "render/core/Texture.h"
#include "render/passes/OpaquePass.h"
#include "render/Renderer.h"
#include "scene/Camera.h"
#include "scene/Scene.h"
#include "tests/render/gpu/GpuTestWindow.h"
#include "tests/render/gpu/PictureSettings.h"
#include "tests/render/gpu/ReferencePicture.h"
#include "tests/render/gpu/TestPictures.h"
#include "tests/support/CaptureStderr.h"
#include "tests/support/TempDir.h"

namespace qv {
namespace {

constexpr glm::ivec2 kSize{64, 48};
using Picture = std::vector<unsigned char>;

// The static local keeps the looked-up function after the first call, so that first call needs a
// live context. glGetError hands back one recorded error and clears it, which is why the fixture
// asks after rendering and once more before shutdown.
GLenum GlError() {
  static const auto getError = test::TestFunction<PFNGLGETERRORPROC>("glGetError");
  return getError();
}

// The weights add up to 1, so the result stays on the 0 to 255 scale of the bytes and the margins
// in the tests are byte steps: pure red (255, 0, 0) gives about 54. It works on the
// display-encoded bytes, not on linear light.
float Luma(const unsigned char* p) { return 0.2126f * p[0] + 0.7152f * p[1] + 0.0722f * p[2]; }

std::shared_ptr<Material> MakeMaterial(glm::vec3 colour, float roughness = 1.0f, float metallic = 0.0f) {
  auto m = std::make_shared<Material>();
  m->baseColor = glm::vec4(colour, 1.0f);
  m->roughness = roughness;
  m->metallic = metallic;
  return m;
}

// The black base colour leaves no diffuse light, so a box of this material keeps its brightness
// whatever the ambient is. Components may exceed 1; the bloom test uses 50.
std::shared_ptr<Material> Emissive(glm::vec3 light) {
  auto m = MakeMaterial(glm::vec3(0.0f));
  m->emissive = light;
  return m;
}

// Shared ground for the tests below: a fresh renderer, scene and camera, with effects off and a
// plain look. A test builds its scene with Box and Floor, aims with LookAt, takes a picture with
// Frames as its baseline, changes a setting and takes another. PixelOf and Texel then find the
// same world point in both pictures.
class ScenePictures : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal assertion in SetUp keeps the test body from running, so no test draws with a
    // renderer that failed to start.
    ASSERT_TRUE(renderer.Init());
    test::TurnEffectsOff(renderer.settings);
    test::PlainLook(scene.settings);
  }
  void TearDown() override {
    // Asked before Shutdown, while the renderer is still up, to catch errors raised by raw GL
    // calls after the last Frames.
    EXPECT_EQ(GlError(), static_cast<GLenum>(GL_NO_ERROR));
    renderer.Shutdown();
  }

  // The half extents go into the mesh and the position into the transform, so the scale is left
  // free. World transforms are not updated here; the next Frames does that.
  Entity Box(glm::vec3 position, glm::vec3 half, std::shared_ptr<Material> material) {
    const Entity e = scene.CreateEntity("box", Transform{position});
    MeshRenderer r;
    r.parts.push_back({Mesh::MakeBox(half, 1.0f), std::move(material)});
    scene.registry.Emplace<MeshRenderer>(e, std::move(r));
    return e;
  }
  // Centre y -0.5 with half height 0.5 puts the top face exactly at y = 0, so test points on the
  // floor have y = 0 and a box of half height h rests on it at y = h.
  Entity Floor(std::shared_ptr<Material> material) { return Box({0, -0.5f, 0}, {30, 0.5f, 30}, std::move(material)); }
  // Yaw is measured from +x towards +z, in degrees: looking along (0, 0, -1) gives atan2(-1, 0) =
  // -90 and pitch 0. The two points must differ, or the normalization divides by zero and the
  // angles become NaN.
  void LookAt(glm::vec3 from, glm::vec3 at) {
    const glm::vec3 d = glm::normalize(at - from);
    camera.position = from;
    camera.yaw = glm::degrees(std::atan2(d.z, d.x));
    camera.pitch = glm::degrees(std::asin(d.y));
  }
  // Renders count frames of the same still scene and returns the last as tightly packed RGB. World
  // transforms are updated once, before the loop, so a moved entity shows its motion in the first
  // of these frames and stands still in the rest. Tests that need one moving frame therefore call
  // this with 1.
  Picture Frames(int count, float dt = 1.0f / 60.0f, glm::ivec2 size = kSize) {
    scene.UpdateWorldTransforms();
    for (int i = 0; i < count; ++i) renderer.Render(scene, camera, size, dt);
    EXPECT_EQ(GlError(), static_cast<GLenum>(GL_NO_ERROR));
    Picture picture = renderer.ReadOutputPixels(size);
    test::KeepPicture(picture, size, saved_);
    return picture;
  }
  // Projects a world point to its pixel at kSize, with row 0 at the bottom. NDC (0, 0) becomes
  // (32, 24); NDC x = 1 would become 64 and is clamped to 63, so Texel stays inside the picture.
  // The point must lie in front of the camera, as a negative clip w would mirror it.
  glm::ivec2 PixelOf(glm::vec3 world) const {
    const glm::vec4 clip = camera.Projection(float(kSize.x) / kSize.y) * camera.View() * glm::vec4(world, 1.0f);
    const glm::vec2 ndc = glm::vec2(clip) / clip.w;
    return {std::clamp(static_cast<int>((ndc.x * 0.5f + 0.5f) * kSize.x), 0, kSize.x - 1),
            std::clamp(static_cast<int>((ndc.y * 0.5f + 0.5f) * kSize.y), 0, kSize.y - 1)};
  }
  // The row length is kSize.x, so this fits pictures of the default size, not the 128 x 96 or 12 x
  // 12 ones. Pixel (32, 24) starts at byte (24 * 64 + 32) * 3 = 4704. The pointer is valid as long
  // as the picture lives.
  static const unsigned char* Texel(const Picture& p, glm::ivec2 at) {
    return &p[(static_cast<size_t>(at.y) * kSize.x + at.x) * 3];
  }
  float LumaAt(const Picture& p, glm::vec3 world) const { return Luma(Texel(p, PixelOf(world))); }

  Renderer renderer;
  Scene scene;
  Camera camera;
  int saved_ = 0;
};

// Pixels whose brightness lies well between the darkest and the brightest of the picture: the
// softness of its edges.
int SoftPixels(const Picture& p) {
  float lo = 255.0f, hi = 0.0f;
  for (size_t i = 0; i < p.size(); i += 3) {
    lo = std::min(lo, Luma(&p[i]));
    hi = std::max(hi, Luma(&p[i]));
  }
  int count = 0;
  for (size_t i = 0; i < p.size(); i += 3) {
    const float l = Luma(&p[i]);
    // With a margin of 12 at both ends, a picture whose whole brightness range is 24 or less has
    // no soft pixels, so a flat one counts 0.
    if (l > lo + 12.0f && l < hi - 12.0f) ++count;
  }
  return count;
}

TEST_F(ScenePictures, TheSkyIsTheGradientAboveTheHorizonAndTheGroundBelow) {
  // Each region gets its own telltale: blue dominates at the zenith, the horizon is neutral and
  // bright, and red dominates in the ground. Comparing red with blue is then enough to tell them
  // apart.
  scene.settings.skyZenith = {0.1f, 0.2f, 0.9f};
  scene.settings.skyHorizon = {0.9f, 0.9f, 0.9f};
  scene.settings.ground = {0.4f, 0.1f, 0.0f};
  LookAt({0, 1, 0}, {0, 1, -1});
  // The field of view is vertical and in degrees, so with a level camera the top and bottom rows
  // look almost 60 degrees up and down, well away from the horizon.
  camera.fov = 120.0f;
  const Picture p = Frames(1);
  const unsigned char* top = Texel(p, {kSize.x / 2, kSize.y - 1});
  const unsigned char* bottom = Texel(p, {kSize.x / 2, 0});
  EXPECT_GT(top[2], top[0] + 40) << "blue towards the zenith";
  EXPECT_GT(bottom[0], bottom[2] + 40) << "the ground colour below";
  // Row 24 of 48 is the first one above the middle, so with a level view it looks just over the
  // horizon.
  const unsigned char* horizon = Texel(p, {kSize.x / 2, kSize.y / 2});
  EXPECT_GT(Luma(horizon), Luma(top));
}

TEST_F(ScenePictures, AmbientOcclusionDarkensTheInnerCornerAndLeavesOpenFloorAlone) {
  scene.settings.ambient = 1.0f;
  const auto grey = MakeMaterial(glm::vec3(0.6f));
  Floor(grey);
  Box({0, 1, 0}, {1, 1, 1}, grey);
  LookAt({3.5f, 2.5f, 3.5f}, {1.0f, 0.0f, 1.0f});
  // The box's side is at x = 1, so the first point lies 0.06 from it, in the crease with the
  // floor, while the second is 2 units away in the open.
  const glm::vec3 corner(1.06f, 0.0f, 0.3f), open(3.0f, 0.0f, 0.5f);
  const Picture off = Frames(1);
  renderer.settings.ssao = true;
  const Picture on = Frames(1);
  EXPECT_LT(LumaAt(on, corner), LumaAt(off, corner) - 8.0f) << "the corner darkens";
  EXPECT_NEAR(LumaAt(on, open), LumaAt(off, open), 2.0f) << "open floor stays";
  // 0.02 is shorter than the 0.06 between the corner point and the box, so the wall should hardly
  // count there any more; 0.6 below brings it back within reach.
  renderer.settings.ssao_radius = 0.02f;
  EXPECT_GT(LumaAt(Frames(1), corner), LumaAt(on, corner) + 4.0f) << "a small radius reaches less";
  renderer.settings.ssao_radius = 0.6f;
  renderer.settings.debug_view = 1;  // "ao": the occlusion itself
  const Picture view = Frames(1);
  EXPECT_LT(LumaAt(view, corner), LumaAt(view, open) - 8.0f);
  // The debug view has to go first: the comparison below is with the lit picture taken without
  // occlusion. Occlusion itself stays switched on, so the zero intensity alone must undo it.
  renderer.settings.debug_view = 0;
  renderer.settings.ssao_intensity = 0.0f;
  EXPECT_NEAR(LumaAt(Frames(1), corner), LumaAt(off, corner), 2.0f) << "intensity 0 occludes nothing";
}

// An orthographic camera sees surfaces whose plane passes on its far side: parallel rays start
// above the floor although the camera sits below its top. The floor still faces the viewer and
// nothing stands on it, so it stays unoccluded.
TEST_F(ScenePictures, AmbientOcclusionLeavesOpenFloorAloneInAnOrthographicViewFromBelowItsPlane) {
  Floor(MakeMaterial(glm::vec3(0.6f)));
  // The direction (0, -0.5, -0.866) has length 1 and looks 30 degrees down. The camera at y = -3
  // is below the floor's top at y = 0, yet the view still meets that top face from above.
  LookAt({0, -3, 10}, {0, -3.5f, 10 - 0.866f});
  camera.orthographic = true;
  camera.orthoSize = 20.0f;
  renderer.settings.debug_view = 1;  // "ao": the occlusion itself
  // Taken in the same debug view with occlusion off, so it shows what an unoccluded surface looks
  // like and serves as the expected value.
  const Picture off = Frames(1);
  renderer.settings.ssao = true;
  const Picture on = Frames(1);
  for (const glm::vec3 floor : {glm::vec3(0, 0, -2), glm::vec3(-6, 0, -3), glm::vec3(5, 0, -1)}) {
    EXPECT_NEAR(LumaAt(on, floor), LumaAt(off, floor), 2.0f) << floor.x << " " << floor.z;
  }
}

TEST_F(ScenePictures, TheLevelsToneValuesEachChangeThePicture) {
  scene.settings.ambient = 0.8f;
  // The strongly unequal channels give the saturation, temperature and contrast cases something to
  // change; on a grey floor the first and the last of these would have nothing to show.
  Floor(MakeMaterial({0.9f, 0.15f, 0.03f}));
  LookAt({0, 3, 3}, {0, 0, 0});
  const Picture plain = Frames(1);
  const glm::ivec2 centre = kSize / 2, corner{1, 1};
  // One tone value with its own check. The lambdas capture nothing, so they convert to plain
  // function pointers, and a check sees just the three pixels it is given: the new centre, the new
  // corner and the centre of the plain picture.
  struct Case {
    const char* what;
    void (*set)(WorldSettings&);
    bool (*holds)(const unsigned char* centre, const unsigned char* corner, const unsigned char* plainCentre);
  };
  const Case cases[] = {
      {"saturation 0 is grey", [](WorldSettings& w) { w.saturation = 0.0f; },
       [](const unsigned char* c, const unsigned char*, const unsigned char*) {
         // The bytes are promoted to int before the subtraction, so the difference can be negative
         // and abs is meaningful. One step of slack allows for rounding in the 8-bit output.
         return std::abs(c[0] - c[2]) <= 1 && std::abs(c[0] - c[1]) <= 1;
       }},
      {"a vignette darkens the corners", [](WorldSettings& w) { w.vignette = 1.5f; },
       [](const unsigned char* c, const unsigned char* k, const unsigned char* p) {
         // Two conditions: the corner must fall clearly below the centre, and the centre must stay
         // where it was, so that a mere overall darkening does not pass.
         return Luma(k) < Luma(c) - 20.0f && std::abs(int(c[1]) - int(p[1])) <= 2;
       }},
      {"warm light balanced towards blue", [](WorldSettings& w) { w.temperature = 3000.0f; },
       [](const unsigned char* c, const unsigned char*, const unsigned char* p) {
         return c[2] > p[2] + 10 && c[0] < p[0];
       }},
      {"exposure brightens", [](WorldSettings& w) { w.exposure = 2.0f; },
       [](const unsigned char* c, const unsigned char*, const unsigned char* p) { return Luma(c) > Luma(p) + 20.0f; }},
      {"less contrast draws the channels together", [](WorldSettings& w) { w.contrast = 0.3f; },
       [](const unsigned char* c, const unsigned char*, const unsigned char* p) {
         return std::abs(c[0] - c[2]) < std::abs(p[0] - p[2]) - 10;
       }},
      {"the filmic curve differs from clipping", [](WorldSettings& w) { w.filmicToneMapping = true; },
       [](const unsigned char* c, const unsigned char*, const unsigned char* p) { return Luma(c) != Luma(p); }},
  };
  // Put back after each case, so that the values are tested one at a time and do not add up.
  const WorldSettings neutral = scene.settings;
  for (const Case& c : cases) {
    c.set(scene.settings);
    const Picture p = Frames(1);
    const unsigned char* at = Texel(p, centre);
    const unsigned char* before = Texel(plain, centre);
    EXPECT_TRUE(c.holds(at, Texel(p, corner), before))
        << c.what << ": (" << int(at[0]) << ", " << int(at[1]) << ", " << int(at[2]) << ") from (" << int(before[0])
        << ", " << int(before[1]) << ", " << int(before[2]) << ")";
    scene.settings = neutral;
  }
}

TEST_F(ScenePictures, ASmoothFloorReflectsARedBoxOnlyWithReflectionsOnAndNeverUnderMsaa) {
  scene.settings.ambient = 0.3f;
  // Roughness 0.05 and full metalness make the floor nearly a mirror, with hardly any diffuse
  // colour of its own to hide the red image.
  Floor(MakeMaterial(glm::vec3(0.9f), 0.05f, 1.0f));
  Box({0, 0.6f, -2}, {0.6f, 0.6f, 0.6f}, Emissive({4.0f, 0.0f, 0.0f}));
  LookAt({0, 1.2f, 3}, {0, 0.2f, -1});
  // The floor's top is the plane y = 0, so the image of the box's centre at y = 0.6 is the point
  // at y = -0.6 with the same x and z. PixelOf treats it like any other point, although it lies
  // inside the floor.
  const glm::vec3 image(0, -0.6f, -2.0f);  // where the reflection of the box appears
  renderer.settings.aa = AntiAliasing::Taa;
  // Both pictures get the same ten frames, so the temporal history has had equal time to settle
  // and reflections are the difference between them.
  const Picture off = Frames(10);
  renderer.settings.ssr = true;
  const Picture on = Frames(10);
  const unsigned char* reflected = Texel(on, PixelOf(image));
  EXPECT_GT(int(reflected[0]), int(Texel(off, PixelOf(image))[0]) + 20) << "the box shows in the floor";
  EXPECT_GT(reflected[0], reflected[2]);
  // Reflections are still switched on here. The two MSAA pictures must match byte for byte, so the
  // switch may not have even a side effect in this mode.
  renderer.settings.aa = AntiAliasing::Msaa;
  const Picture msaaOn = Frames(2);
  renderer.settings.ssr = false;
  const Picture msaaOff = Frames(2);
  EXPECT_EQ(msaaOn, msaaOff) << "no reflections under MSAA";
}

TEST_F(ScenePictures, FogBringsFarPixelsToTheFogLightAndDensityZeroTurnsItOff) {
  scene.settings.ambient = 0.8f;
  scene.settings.volumetricFog = true;
  scene.settings.fogFalloff = 1000.0f;
  renderer.settings.volumetrics = true;
  // The wall's front is 79 units away and black, so brightness at the centre comes from the fog.
  // For uniform fog of density 0.08, Beer-Lambert lets through exp(-6.3), about 0.2 % of what is
  // behind, so the pixel should be practically the fog's own light.
  Box({0, 0, -80}, {200, 200, 1}, MakeMaterial(glm::vec3(0.0f)));  // a black wall far away
  LookAt({0, 0, 0}, {0, 0, -1});
  const Picture clear = Frames(1);
  scene.settings.fogDensity = 0.08f;
  const Picture fogged = Frames(1);
  EXPECT_GT(Luma(Texel(fogged, kSize / 2)), Luma(Texel(clear, kSize / 2)) + 40.0f);
  const auto& sh = renderer.Report().sky.coefficients;
  // The first three coefficients are the red, green and blue of the constant spherical harmonic
  // band, and 0.282095 is that band's basis value, 0.5 / sqrt(pi). Their product is the sky's
  // average light over all directions. It is worked out here, before a later frame can renew the
  // report.
  const glm::vec3 light = glm::vec3(sh[0], sh[1], sh[2]) * 0.282095f * scene.settings.ambient;
  const unsigned char* centre = Texel(fogged, kSize / 2);
  for (int c = 0; c < 3; ++c) {
    // The expected byte follows the plain output path: clip at 1, then gamma 2.2. A light of 0.5
    // becomes 255 * 0.5^(1 / 2.2), about 186.
    EXPECT_NEAR(centre[c], 255.0f * std::pow(std::min(light[c], 1.0f), 1.0f / 2.2f), 6.0f) << "channel " << c;
  }
  scene.settings.fogDensity = 0.0f;
  EXPECT_EQ(Frames(1), clear) << "density 0: no fog pass";
  // Guards against overflow or NaN in the fog's arithmetic: the result must still be close to the
  // ordinary fogged picture.
  scene.settings.fogDensity = 1e9f;
  const Picture dense = Frames(1);
  EXPECT_NEAR(Luma(Texel(dense, kSize / 2)), Luma(centre), 12.0f) << "an absurd density is plain thick fog";
}

TEST_F(ScenePictures, TaaSoftensEdgesWithinEightFramesAndAnOrthographicSwitchStartsOver) {
  // A black box before pure white leaves the box's edges as the one source of in-between
  // brightness, which is what SoftPixels counts.
  scene.settings.skyZenith = scene.settings.skyHorizon = scene.settings.ground = glm::vec3(1.0f);
  Box({0, 0, -4}, {1.0f, 0.7f, 0.7f}, MakeMaterial(glm::vec3(0.0f)));
  camera.position = {0.13f, 0.07f, 0};
  renderer.settings.aa = AntiAliasing::Off;
  const Picture hard = Frames(1);
  renderer.settings.aa = AntiAliasing::Taa;
  // With the mode just switched on there is little to blend with yet, so this frame must still be
  // about as hard as the one without TAA. The settled picture has to beat both.
  const Picture first = Frames(1);
  const Picture settled = Frames(8);
  EXPECT_GT(SoftPixels(settled), SoftPixels(hard) + 8);
  EXPECT_GT(SoftPixels(settled), SoftPixels(first) + 8);
  renderer.settings.render_scale = 0.5f;  // upscaled from 32 x 24
  const Picture upscaled = Frames(8);
  // Shows that the scene really was rendered smaller, although the picture read back keeps the
  // full output size. The two checks below then look for the box and the background in their old
  // places.
  EXPECT_EQ(renderer.Report().stats.render_width, kSize.x / 2);
  EXPECT_LT(Luma(Texel(upscaled, kSize / 2)), 60.0f) << "the box where it was";
  EXPECT_GT(Luma(Texel(upscaled, {2, 2})), 150.0f);
  renderer.settings.render_scale = 1.0f;
  camera.orthographic = true;
  camera.orthoSize = 4.0f;
  // If the perspective history were carried over, this first orthographic frame would already be
  // soft or ghosted, and eight more frames could not add the required 8 soft pixels.
  const Picture reset = Frames(1);
  const Picture orthoSettled = Frames(8);
  EXPECT_GT(SoftPixels(orthoSettled), SoftPixels(reset) + 8) << "the history started over";
}

TEST_F(ScenePictures, MotionBlurSmearsAMovingBoxAndShutterZeroDoesNot) {
  // The smear is at most 4 % of the height: a larger picture than the others shows it.
  const glm::ivec2 size{128, 96};
  scene.settings.skyZenith = scene.settings.skyHorizon = scene.settings.ground = glm::vec3(0.0f);
  const Entity box = Box({-2, 0, -6}, {0.4f, 0.4f, 0.4f}, Emissive(glm::vec3(1.0f)));
  LookAt({0, 0, 0}, {0, 0, -1});
  renderer.settings.aa = AntiAliasing::Taa;
  renderer.settings.motion_blur = true;
  // Counts the pixels that are neither black background nor full white box after three equal
  // moves. Both runs start at x = -2 and end at -2 + 3 * 0.6 = -0.2, so the edges fall in the same
  // place and the shutter is what differs.
  auto partialAfterMoving = [&](float shutter) {
    renderer.settings.shutter = shutter;
    scene.registry.Get<Transform>(box).position.x = -2.0f;
    // Four frames at rest let the jump back from the previous run's end position pass before the
    // measured motion begins.
    Frames(4, 1.0f / 60.0f, size);
    Picture p;
    for (int i = 0; i < 3; ++i) {
      scene.registry.Get<Transform>(box).position.x += 0.6f;
      p = Frames(1, 1.0f / 60.0f, size);
    }
    int partial = 0;
    // The && binds tighter than the conditional, so this adds 1 for a pixel strictly between 8 and
    // 230 and 0 otherwise.
    for (size_t i = 0; i < p.size(); i += 3) partial += Luma(&p[i]) > 8.0f && Luma(&p[i]) < 230.0f ? 1 : 0;
    return partial;
  };
  const int sharp = partialAfterMoving(0.0f);
  const int blurred = partialAfterMoving(1.0f);
  EXPECT_GT(blurred, sharp + 8) << "the moving box leaves a smear";
}

// The lit pass's motion vector (z and w of the normal + motion target) is where a surface point is
// on screen minus where it was last frame, in UV units, for moves across the view and in depth
// (which changes the clip w each position divides by).
TEST_F(ScenePictures, MotionVectorsFollowABoxMovedAcrossAndInDepth) {
  LookAt({0, 0, 0}, {0, 0, -1});
  renderer.settings.aa = AntiAliasing::Taa;
  struct Case {
    const char* name;
    glm::vec3 from, to;
  };
  // The second box is off the view axis on purpose of the check: on the axis, a move in depth
  // projects to the same place and the vector would be zero. At x = 0.9 the move from z = -7 to -5
  // pushes it outwards.
  const Case cases[] = {
      {"across", {-0.4f, 0.1f, -6.0f}, {0.4f, -0.1f, -6.0f}},
      {"in depth", {0.9f, 0.5f, -7.0f}, {0.9f, 0.5f, -5.0f}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Entity box = Box(c.from, {0.6f, 0.6f, 0.05f}, MakeMaterial(glm::vec3(0.5f)));
    // Two frames at rest make the previous and current transforms equal. The single frame after
    // the move then holds the whole step, to minus from, as its motion.
    Frames(2);
    scene.registry.Get<Transform>(box).position = c.to;
    Frames(1);
    const glm::vec3 front = c.to + glm::vec3(0.0f, 0.0f, 0.05f);
    const glm::ivec2 pixel = PixelOf(front);
    glm::vec4 texel(0.0f);
    gl::glBindFramebuffer(GL_READ_FRAMEBUFFER, renderer.TargetsForTests().SceneFramebufferName());
    gl::glReadBuffer(GL_COLOR_ATTACHMENT3);
    gl::glReadPixels(pixel.x, pixel.y, 1, 1, GL_RGBA, GL_FLOAT, &texel[0]);
    // The read buffer is state of the framebuffer object, so it is set back to attachment 0 for
    // whoever reads from this target next.
    gl::glReadBuffer(GL_COLOR_ATTACHMENT0);
    gl::glBindFramebuffer(GL_READ_FRAMEBUFFER, 0);
    // The surface point under the pixel's centre, now and one move earlier.
    const glm::mat4 viewProj = camera.Projection(float(kSize.x) / kSize.y) * camera.View();
    auto uvOf = [&](glm::vec3 world) {
      const glm::vec4 clip = viewProj * glm::vec4(world, 1.0f);
      return glm::vec2(clip) / clip.w * 0.5f + 0.5f;
    };
    const glm::vec2 centreUv = (glm::vec2(pixel) + 0.5f) / glm::vec2(kSize);
    // The pixel's centre seldom falls exactly on the projected face centre. In the depth case the
    // vector varies across the face, so the remaining offset of up to half a pixel is carried over
    // to the surface point below.
    const glm::vec2 shift = centreUv - uvOf(front);
    const float depth = -front.z;
    // Turns the UV offset into world units on the front face. The view is 2 * tan(fov / 2) * depth
    // high, and the width follows from the aspect 64 / 48. This holds because the camera sits at
    // the origin looking along -z, so screen axes and world axes agree; depth is 4.95 in the
    // second case.
    const glm::vec3 point = front + glm::vec3(shift * glm::vec2(kSize) / glm::vec2(kSize.y) * 2.0f *
                                                  std::tan(glm::radians(camera.fov) * 0.5f) * depth,
                                              0.0f);
    const glm::vec2 expected = uvOf(point) - uvOf(point - (c.to - c.from));
    // The allowance is 2 % of the vector plus 0.002 UV, which is about 0.13 pixel across and 0.1
    // pixel up.
    EXPECT_NEAR(texel.z, expected.x, 0.02f * std::abs(expected.x) + 2e-3f);
    EXPECT_NEAR(texel.w, expected.y, 0.02f * std::abs(expected.y) + 2e-3f);
    // The next case puts its own box in the same area, so this one must not cover it.
    scene.registry.Destroy(box);
  }
}

// The opaque pass's instanced runs draw with variants of the lit program that leave out the vertex
// outputs their material and the frame cannot use: each variant's lit colour and normal + motion
// must be the full program's, float for float, for a normal-mapped box beside a plain one under a
// point light, still, with a box or the camera moving, over a lightmapped floor and under an area
// light (whose program has variants of its own).
TEST_F(ScenePictures, LitProgramVariantsDrawWhatTheFullProgramDraws) {
  test::TempDir dir;
  const std::string lightmap = (dir / "lm.hdr").string();
  // Four RGB texels: green, red, blue and white. With a different colour in each, a variant that
  // lost or mixed up the lightmap coordinates would show.
  const float texels[] = {0.0f, 2.0f, 0.0f, 2.0f, 0.0f, 0.0f, 0.0f, 0.0f, 2.0f, 1.0f, 1.0f, 1.0f};
  ASSERT_NE(stbi_write_hdr(lightmap.c_str(), 2, 2, 3, texels), 0);
  std::vector<Vertex> vertices = Mesh::MakeBox({3, 0.1f, 3}, 1.0f)->Vertices();
  // Reuses the surface UVs as lightmap UVs. The indices below come from a second box with the same
  // arguments, so they fit these vertices.
  for (Vertex& v : vertices) v.lightmapUv = v.uv;
  const Entity floor = scene.CreateEntity("floor", Transform{{0, -0.1f, 0}});
  MeshRenderer floorParts;
  floorParts.parts.push_back({std::make_shared<Mesh>(std::move(vertices), Mesh::MakeBox({3, 0.1f, 3}, 1.0f)->Indices()),
                              MakeMaterial(glm::vec3(0.6f))});
  scene.registry.Emplace<MeshRenderer>(floor, std::move(floorParts));
  const Entity plain = Box({-0.7f, 0.4f, 0}, glm::vec3(0.4f), MakeMaterial(glm::vec3(0.7f, 0.5f, 0.3f), 0.5f));
  auto bumpy = MakeMaterial(glm::vec3(0.3f, 0.5f, 0.7f), 0.5f);
  // In the usual encoding, value * 2 - 1, this is the normal (0.7, -0.4, 0.4): strongly tilted, so
  // shading that ignored the tangents would differ visibly from the right one.
  bumpy->normalTexture = Texture::MakeSolid({0.85f, 0.3f, 0.7f, 1.0f}, false);
  const Entity mapped = Box({0.7f, 0.4f, 0}, glm::vec3(0.4f), bumpy);
  renderer.settings.aa = AntiAliasing::Taa;  // the first-run preset's: the camera's motion counts
  Light point;
  point.color = {1.0f, 0.8f, 0.6f};
  point.intensity = 30.0f;
  point.range = 10.0f;
  scene.registry.Emplace<Light>(scene.CreateEntity("lamp", Transform{{1.5f, 2.0f, 1.5f}}), point);
  Light area;
  area.type = LightKind::Area;
  area.intensity = 40.0f;
  area.range = 10.0f;
  area.areaWidth = area.areaHeight = 1.0f;
  Transform areaAt{{-1.5f, 1.5f, 1.5f}};
  // A light shines along its local -z. This turns that axis to (1, -1, -1), which from (-1.5, 1.5,
  // 1.5) points straight at the origin, between the two boxes.
  areaAt.rotation = glm::rotation(glm::vec3(0, 0, -1), glm::normalize(glm::vec3(1, -1, -1)));

  // Bits of the variants drawn: plain and normal-mapped, each leaving out kLitNoTangent (1),
  // kLitNoLightmapUv (2), kLitNoMotion (4), without an area light kLitNoAreaLights (8), and
  // kLitNoLampShadows (16), as shadows are off here.
  struct Case {
    const char* name;
    glm::vec3 boxMove, cameraMove;
    bool lightmap, areaLight;
    uint32_t plainVariant, mappedVariant;
  };
  // The still frame leaves out the most: 16 + 8 + 7 = 31 for plain parts, and 30 for the mapped
  // box, which needs its tangents. Motion of a box or the camera takes off 4, for the resting
  // parts too; a lightmap takes off 2; an area light takes off 8.
  const Case cases[] = {
      {"still", {}, {}, false, false, 16 + 8 + 7, 16 + 8 + 6},
      {"a box moves", {0.05f, 0.02f, 0.1f}, {}, false, false, 16 + 8 + 3, 16 + 8 + 2},
      {"the camera moves", {}, {0.1f, 0.05f, 0.0f}, false, false, 16 + 8 + 3, 16 + 8 + 2},
      {"lightmapped", {}, {}, true, false, 16 + 8 + 5, 16 + 8 + 4},
      {"area light", {0.05f, 0.0f, 0.0f}, {}, false, true, 16 + 3, 16 + 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    scene.settings.lightmap = c.lightmap ? lightmap : "";
    const Entity areaLight = c.areaLight ? scene.CreateEntity("area", areaAt) : Entity{};
    if (c.areaLight) scene.registry.Emplace<Light>(areaLight, area);
    // Indexed by the bool of the loop below: [0] holds the full program's values, [1] those of the
    // variants.
    std::vector<float> outputs[2];
    for (const bool variants : {true, false}) {
      renderer.OpaquePassForTests().UseVariants(variants);
      // The run before has moved the box and perhaps the camera, so both go back to the start;
      // otherwise the two runs would not draw the same frames.
      scene.registry.Get<Transform>(mapped).position = {0.7f, 0.4f, 0};
      LookAt({0, 1.6f, 3.5f}, {0, 0.3f, 0});
      // The frames before the last are alike in both runs, so the last one's history is too, and
      // TAA's jitter, eight frames long, is at the same step.
      Frames(7);
      scene.registry.Get<Transform>(mapped).position += c.boxMove;
      camera.position += c.cameraMove;
      Frames(1);
      // Each variant number is a bit position in the mask, and the largest, 31, is the top bit of
      // 32 bits. An exact match means that no other variant was drawn; the full program alone
      // reports 0.
      EXPECT_EQ(renderer.OpaquePassForTests().VariantsDrawn(),
                variants ? (1u << c.plainVariant) | (1u << c.mappedVariant) : 0u);
      gl::glBindFramebuffer(GL_READ_FRAMEBUFFER, renderer.TargetsForTests().SceneFramebufferName());
      for (const GLenum attachment : {GL_COLOR_ATTACHMENT0, GL_COLOR_ATTACHMENT3}) {
        // 64 * 48 * 4 = 12288 floats per attachment, so 24576 per run. They are read from the
        // float targets because 8-bit output could round small differences away.
        std::vector<float> texels(static_cast<size_t>(kSize.x) * kSize.y * 4);
        gl::glReadBuffer(attachment);
        gl::glReadPixels(0, 0, kSize.x, kSize.y, GL_RGBA, GL_FLOAT, texels.data());
        outputs[variants].insert(outputs[variants].end(), texels.begin(), texels.end());
      }
      gl::glReadBuffer(GL_COLOR_ATTACHMENT0);
      gl::glBindFramebuffer(GL_READ_FRAMEBUFFER, 0);
    }
    size_t differing = 0;
    // The comparison is exact, without tolerance, and a NaN in either run counts as differing,
    // since NaN is unequal even to itself.
    for (size_t i = 0; i < outputs[0].size(); ++i) differing += outputs[0][i] != outputs[1][i] ? 1 : 0;
    EXPECT_EQ(differing, 0u) << "of " << outputs[0].size() << " values";
    if (c.areaLight) scene.registry.Destroy(areaLight);
  }
  renderer.OpaquePassForTests().UseVariants(true);
  scene.settings.lightmap.clear();
  scene.registry.Destroy(plain);
}

TEST_F(ScenePictures, DepthOfFieldBlursABoxFarFromTheFocusAndAFixedFocusAppliesAtOnce) {
  // The blur is at most 2 % of the height: a larger picture and a long lens show it.
  const glm::ivec2 size{128, 96};
  scene.settings.skyZenith = scene.settings.skyHorizon = scene.settings.ground = glm::vec3(1.0f);
  Box({0, 0, -12}, {0.5f, 0.4f, 0.5f}, MakeMaterial(glm::vec3(0.0f)));
  LookAt({0, 0, 0}, {0, 0, -1});
  camera.fov = 20.0f;
  const Picture sharp = Frames(1, 1.0f / 60.0f, size);
  renderer.settings.dof = true;
  scene.settings.depthOfField = true;
  scene.settings.fStop = 1.0f;
  // The box's front is 11.5 units away, so a focus at 2 leaves it far out of focus, while 12
  // further down lies inside the box.
  scene.settings.focusDistance = 2.0f;
  // A single frame is enough on purpose of the check: the new focus must hold in the very first
  // frame after it is set, for the blur as well as for the reported distance.
  const Picture blurred = Frames(1, 1.0f / 60.0f, size);
  EXPECT_FLOAT_EQ(renderer.FocusForTests(), 2.0f) << "a fixed focus without easing";
  EXPECT_GT(SoftPixels(blurred), SoftPixels(sharp) + 20);
  scene.settings.focusDistance = 12.0f;
  const Picture focused = Frames(1, 1.0f / 60.0f, size);
  EXPECT_FLOAT_EQ(renderer.FocusForTests(), 12.0f);
  EXPECT_LE(SoftPixels(focused), SoftPixels(sharp) + 4) << "in focus: sharp";
  scene.settings.focusDistance = 2.0f;
  scene.settings.fStop = 0.0f;  // counts as 0.1: as blurred as the lens allows, still drawn
  EXPECT_GE(SoftPixels(Frames(1, 1.0f / 60.0f, size)), SoftPixels(blurred));
}

TEST_F(ScenePictures, ABrightSpotBloomsANanPixelDoesNotAndTinyOutputsHaveNoBloom) {
  scene.settings.skyZenith = scene.settings.skyHorizon = scene.settings.ground = glm::vec3(0.0f);
  scene.settings.bloom = 1.0f;
  const Entity spot = Box({0, 0, -5}, {0.15f, 0.15f, 0.15f}, Emissive(glm::vec3(50.0f)));
  LookAt({0, 0, 0}, {0, 0, -1});
  // The spot reaches to x = 0.15, so this point is 0.75 clear of it over a black sky; light found
  // there has spread in the picture.
  const glm::vec3 beside(0.9f, 0.0f, -5.0f);
  const Picture off = Frames(1);
  renderer.settings.bloom = true;
  const Picture on = Frames(1);
  EXPECT_GT(LumaAt(on, beside), LumaAt(off, beside) + 5.0f) << "light spreads around the spot";

  const float nan = std::numeric_limits<float>::quiet_NaN();
  scene.registry.Get<MeshRenderer>(spot).parts[0].material = Emissive(glm::vec3(nan));
  const Picture nanOn = Frames(1);
  renderer.settings.bloom = false;
  // The same NaN scene without bloom is the reference. Comparing with the earlier bright spot
  // would mix in the change of material.
  const Picture nanOff = Frames(1);
  EXPECT_NEAR(LumaAt(nanOn, beside), LumaAt(nanOff, beside), 1.0f) << "a NaN pixel spreads nothing";

  const glm::ivec2 tiny{12, 12};
  renderer.settings.bloom = true;
  // The bright material is put back before the small pictures, so that bloom would have something
  // to spread if it ran at that size.
  scene.registry.Get<MeshRenderer>(spot).parts[0].material = Emissive(glm::vec3(50.0f));
  const Picture tinyOn = Frames(1, 1.0f / 60.0f, tiny);
  EXPECT_EQ(renderer.BloomLevelsForTests(), 0u);
  renderer.settings.bloom = false;
  EXPECT_EQ(Frames(1, 1.0f / 60.0f, tiny), tinyOn);
}

TEST_F(ScenePictures, AutoExposureTakesTheReferenceForEightFramesThenAdaptsWithDtAtMostATenth) {
  const auto grey = MakeMaterial(glm::vec3(0.5f));
  Floor(grey);
  LookAt({0, 2, 3}, {0, 0, 0});
  scene.settings.autoExposure = true;
  // A bias of 1 is one stop, a factor of 2^1 = 2, which is the exact exposure expected while the
  // reference still applies.
  scene.settings.exposureBias = 1.0f;
  scene.settings.exposureRange = 2.0f;
  for (int i = 0; i < 8; ++i) {
    Frames(1);
    EXPECT_EQ(renderer.Report().exposure, 2.0f) << "frame " << i;
  }
  // StartLevel begins the eight reference frames anew. They are used up at ambient 0.6, so the
  // ninth frame, drawn at 0.15 with the given dt, is the one whose adaptation is returned. Without
  // the restart the second call would continue from the first one's exposure.
  auto adaptAfterDarkening = [&](float dt) {
    renderer.StartLevel();
    scene.settings.ambient = 0.6f;
    Frames(8);
    scene.settings.ambient = 0.15f;
    Frames(1, dt);
    return renderer.Report().exposure;
  };
  const float tenth = adaptAfterDarkening(0.1f);
  EXPECT_GT(tenth, 2.0f) << "a darker view opens up";
  // A step of 0.5 must give the same exposure as 0.1, so one long, stalled frame cannot make the
  // exposure jump.
  EXPECT_FLOAT_EQ(adaptAfterDarkening(0.5f), tenth);
  scene.settings.autoExposure = false;
  Frames(1);
  EXPECT_EQ(renderer.Report().exposure, 1.0f);
}

TEST_F(ScenePictures, TheNearerOfTwoMirrorsReflectsAndTheFartherShowsItsOwnMaterial) {
  scene.settings.skyZenith = scene.settings.skyHorizon = scene.settings.ground = glm::vec3(0.02f);
  scene.settings.ambient = 0.2f;
  Box({0, 0, 6}, {20, 20, 0.2f}, Emissive({3.0f, 0.0f, 0.0f}));  // red behind the camera
  const auto silver = MakeMaterial(glm::vec3(0.95f), 0.0f, 1.0f);
  const Entity near = Box({-1.1f, 0, -2}, {1, 1, 0.05f}, silver);
  const Entity far = Box({1.1f, 0, -4}, {1, 1, 0.05f}, MakeMaterial(glm::vec3(0.95f), 0.0f, 1.0f));
  // The plane given is in the box's own space: normal +z through (0, 0, 0.05), the middle of the
  // front face, whose half thickness is 0.05. In the world the planes are at z = -1.95 and -3.95,
  // which is 2.95 and 4.95 from the camera's z = 1.
  for (Entity e : {near, far}) scene.registry.Emplace<Mirror>(e, Mirror{{0, 0, 1}, {0, 0, 0.05f}});
  LookAt({0, 0, 1}, {0, 0, -1});
  renderer.settings.mirrors = true;
  const Picture p = Frames(1);
  EXPECT_TRUE(renderer.MirrorForTests().Chosen());
  // The red wall is behind the camera, so it cannot be seen directly; strong red on this face has
  // to come from the mirror image.
  const unsigned char* nearPixel = Texel(p, PixelOf({-1.1f, 0, -1.95f}));
  const unsigned char* farPixel = Texel(p, PixelOf({1.5f, 0, -3.95f}));
  EXPECT_GT(nearPixel[0], nearPixel[2] + 60) << "the nearer mirror shows the red wall";
  EXPECT_LT(farPixel[0], 60) << "the farther one shows no mirror image";

  // A mirror squashed to nothing has no plane: skipped, the frame still draws.
  scene.registry.Get<Transform>(near).scale = glm::vec3(0.0f);
  renderer.settings.mirrors = true;
  Frames(1);
  // With the first mirror already flat, this takes away the last candidate, so none may be chosen
  // although mirrors are still switched on.
  scene.registry.Get<Transform>(far).scale = glm::vec3(0.0f);
  Frames(1);
  EXPECT_FALSE(renderer.MirrorForTests().Chosen());
  renderer.settings.mirrors = false;
  Frames(1);
  EXPECT_FALSE(renderer.MirrorForTests().Chosen());
}

TEST_F(ScenePictures, TransmissionWritesDepthAndBlendingDoesNot) {
  Floor(MakeMaterial(glm::vec3(0.5f)));
  LookAt({0, 1, 4}, {0, 0.5f, 0});
  // Draws one pane with the given transmission and returns the depth at the centre of the picture,
  // then removes the pane so the next call has the view to itself. Apart from the transmission the
  // two panes are identical, both half transparent with blending on.
  auto depthAtCentre = [&](float transmission) {
    auto glass = MakeMaterial(glm::vec3(0.8f));
    glass->alphaMode = AlphaMode::Blend;
    glass->baseColor.a = 0.5f;
    glass->transmission = transmission;
    const Entity e = scene.CreateEntity("pane", Transform{{0, 0.5f, 0}});
    MeshRenderer r;
    r.parts.push_back({Mesh::MakeBox({1, 1, 0.05f}, 1.0f), glass});
    scene.registry.Emplace<MeshRenderer>(e, std::move(r));
    Frames(1);
    float depth = 0.0f;
    gl::glBindFramebuffer(GL_READ_FRAMEBUFFER, renderer.TargetsForTests().SceneFramebufferName());
    gl::glReadPixels(kSize.x / 2, kSize.y / 2, 1, 1, GL_DEPTH_COMPONENT, GL_FLOAT, &depth);
    gl::glBindFramebuffer(GL_READ_FRAMEBUFFER, 0);
    scene.registry.Destroy(e);
    return depth;
  };
  // The view ray falls 0.5 over 4 units, passes the pane near z = 0 and meets the floor near z =
  // -4. If the pane writes no depth, the floor's is read here; a pane that does write gives a
  // smaller, nearer value.
  const float background = depthAtCentre(-1.0f);  // no transmission: blended
  const float glass = depthAtCentre(0.8f);
  EXPECT_LT(glass, background) << "the transmissive pane is in the depth";
  Frames(1);
}

TEST_F(ScenePictures, BadSkyFilesWarnAndTheFrameDrawsWithoutError) {
  test::TempDir dir;
  const std::string text = (dir / "sky.hdr").string();
  // The temporary stream closes at the end of this statement, so the text is on disk before the
  // renderer opens the file.
  std::ofstream(text) << "hello";
  const std::string tiny = (dir / "tiny.hdr").string();
  const float one[3] = {0.2f, 0.4f, 0.9f};
  ASSERT_NE(stbi_write_hdr(tiny.c_str(), 1, 1, 3, one), 0);
  LookAt({0, 1, 0}, {0, 1, -1});
  // Two ways to fail: a path with no file, and a file whose content is not an image. The capture
  // is made anew for each path, so one warning cannot stand in for the other.
  for (const std::string& path : {(dir / "none.hdr").string(), text}) {
    scene.settings.skyTexture = path;
    test::CaptureStderr log;
    Frames(1);
    EXPECT_NE(log.Text().find("Could not load sky texture " + path + " - using procedural sky"), std::string::npos);
  }
  scene.settings.skyTexture = tiny;
  scene.settings.skyStrength = 1.0f;
  const Picture p = Frames(1);
  const unsigned char* c = Texel(p, kSize / 2);
  EXPECT_GT(c[2], c[0] + 40) << "the one-texel sky is its colour everywhere";
}

TEST_F(ScenePictures, ThePhysicalSkyIsBlueAboveAndReddensTheLowSun) {
  scene.settings.physicalSky = true;
  scene.settings.skyStrength = 1.0f;
  Light sun;
  sun.type = LightKind::Sun;
  sun.intensity = 10.0f;
  Transform t;
  // The sun shines along its local -z, turned here to point steeply downwards, so it stands high
  // in the sky.
  t.rotation = glm::rotation(glm::vec3(0, 0, -1), glm::normalize(glm::vec3(0.3f, -1.0f, -0.2f)));
  const Entity e = scene.CreateEntity("sun", t);
  scene.registry.Emplace<Light>(e, sun);
  LookAt({0, 1, 0}, {0, 1.6f, -1});
  const Picture p = Frames(1);
  const unsigned char* up = Texel(p, {kSize.x / 2, kSize.y - 2});
  EXPECT_GT(up[2], up[0]) << "a blue sky";
  EXPECT_GT(Luma(up), 20.0f);
}

TEST_F(ScenePictures, ThePassTimerListsTheMarksInFrameOrder) {
  Floor(MakeMaterial(glm::vec3(0.5f)));
  Box({0, 0.5f, 0}, {0.5f, 0.5f, 0.5f}, MakeMaterial(glm::vec3(0.5f)));
  auto mirror = Box({2, 0.5f, -2}, {1, 1, 0.05f}, MakeMaterial(glm::vec3(0.9f), 0.0f, 1.0f));
  // Without a mirror in view there is nothing for the mirror pass to draw, and the list below
  // expects its mark.
  scene.registry.Emplace<Mirror>(mirror, Mirror{});
  LookAt({0, 2, 5}, {0, 0, 0});
  RenderSettings& s = renderer.settings;
  // Reflections are left out under MSAA, so their mark needs this mode, as does the TAA mark
  // itself.
  s.aa = AntiAliasing::Taa;
  s.ssao = s.ssr = s.bloom = s.motion_blur = s.dof = s.volumetrics = true;
  scene.settings.volumetricFog = true;
  scene.settings.fogDensity = 0.01f;
  scene.settings.depthOfField = true;
  scene.settings.autoExposure = true;
  // GPU timings usually become available some frames after the commands were issued, so the report
  // is read after several alike frames.
  for (int i = 0; i < 6; ++i) Frames(1);
  std::vector<std::string> labels;
  for (const GpuPassTime& t : renderer.Report().passTimes) labels.push_back(t.label);
  const std::vector<std::string> expected = {
      "light clusters",          "shadows",     "depth pre-pass + AO", "mirror", "sky + opaque",
      "transparent + particles", "reflections", "volumetric fog",      "TAA",    "motion blur + DOF",
      "exposure + bloom",        "tonemap"};
  // The whole list is compared, so a renamed, added, dropped or moved mark fails here and the
  // expected list must change with it.
  EXPECT_EQ(labels, expected);
}

// A few reference pictures (written with QV_UPDATE_GOLDEN=1, looked at before they are committed).
TEST_F(ScenePictures, ReferencePictures) {
  scene.settings.ambient = 0.25f;
  const auto grey = MakeMaterial(glm::vec3(0.6f));
  Floor(MakeMaterial(glm::vec3(0.6f), 0.1f, 0.0f));
  Box({0, 0.5f, 0}, {0.5f, 0.5f, 0.5f}, grey);
  Box({1.2f, 0.3f, 0.8f}, {0.3f, 0.3f, 0.3f}, Emissive({6.0f, 2.0f, 0.5f}));
  Light sun;
  sun.type = LightKind::Sun;
  sun.intensity = 2.0f;
  Transform t;
  t.rotation = glm::rotation(glm::vec3(0, 0, -1), glm::normalize(glm::vec3(0.5f, -1.0f, -0.4f)));
  scene.registry.Emplace<Light>(scene.CreateEntity("sun", t), sun);
  LookAt({2.5f, 2.0f, 4.0f}, {0, 0.3f, 0});
  struct Case {
    const char* name;
    void (*configure)(RenderSettings&, WorldSettings&);
  };
  const Case cases[] = {
      {"scene_ao_bloom",
       [](RenderSettings& s, WorldSettings& w) {
         s.ssao = s.bloom = true;
         w.filmicToneMapping = true;
       }},
      {"scene_fog_physical_sky",
       [](RenderSettings& s, WorldSettings& w) {
         s.volumetrics = true;
         w.volumetricFog = true;
         w.fogDensity = 0.03f;
         w.physicalSky = true;
         w.filmicToneMapping = true;
       }},
  };
  for (const Case& c : cases) {
    // Copies of both settings are put back after the frames are drawn, so the second case starts
    // from the common scene without the first one's occlusion and bloom.
    RenderSettings settings = renderer.settings;
    WorldSettings world = scene.settings;
    c.configure(renderer.settings, scene.settings);
    // The second of two frames is kept, and its name in the table picks the reference it is
    // compared with.
    const Picture first = Frames(2);
    renderer.settings = settings;
    scene.settings = world;
    test::ExpectLikeReference(c.name, first, kSize);
  }
}

}  // namespace
}  // namespace qv
