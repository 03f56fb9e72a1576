// Ray-traced lighting on a real context: the tracing library through a small compute program
// (zero direction components, self-hits, alpha cutoffs, the camera cutout, a deep tree), the ray
// scene's uploads, the GI probes (bounced colour, refits, walls, relocation off) and the path
// tracer (reset, cap, resize, bounce clamp, fireflies and a reference room), in 64 x 48 pictures.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include <stb_image_write.h>

#include <glm/geometric.hpp>
#include <glm/gtx/quaternion.hpp>

#include "render/core/Material.h"
#include "render/core/Mesh.h"
#include "render/GlRayScene.h"
#include "render/Renderer.h"
#include "render/Shader.h"
#include "render/core/Texture.h"
#include "scene/Camera.h"
#include "scene/Scene.h"
#include "shaders/EmbeddedShaders.h"
#include "tests/render/gpu/GpuTestWindow.h"
#include "tests/render/gpu/PictureSettings.h"
#include "tests/render/gpu/ReferencePicture.h"
#include "tests/support/BakedFiles.h"
#include "tests/support/CaptureStderr.h"

namespace qv {
namespace {

// Mean steps through rows with this width, so a picture rendered at another size must not be
// passed to it. The path tracer's reference picture is compared at this size too.
constexpr glm::ivec2 kSize{64, 48};
using Picture = std::vector<unsigned char>;

// Reading the flag also clears it, so a check reports what went wrong since the last one. The
// entry point is looked up on the first call and kept, so a context has to be there by then.
GLenum GlError() {
  static const auto getError = test::TestFunction<PFNGLGETERRORPROC>("glGetError");
  return getError();
}

std::shared_ptr<Material> MakeMaterial(glm::vec3 colour, float roughness = 1.0f) {
  auto m = std::make_shared<Material>();
  m->baseColor = glm::vec4(colour, 1.0f);
  m->roughness = roughness;
  return m;
}

// The sizes are half extents about the centre: a box at y = -3 with a half height of 1 has its top
// at y = -2, which is the figure the distance checks below are worked out from.
Entity Box(Scene& scene, glm::vec3 at, glm::vec3 half, std::shared_ptr<Material> material) {
  const Entity e = scene.CreateEntity("box", Transform{at});
  MeshRenderer r;
  r.parts.push_back({Mesh::MakeBox(half, 1.0f), std::move(material)});
  scene.registry.Emplace<MeshRenderer>(e, std::move(r));
  return e;
}

// Three corners in a row make one triangle and no vertex is shared, so the number of corners must
// be a multiple of three. The normal points up whatever the triangle's shape, and the uv is just x
// and z.
Entity MeshEntity(Scene& scene, std::vector<glm::vec3> corners, std::shared_ptr<Material> material) {
  std::vector<Vertex> vertices;
  std::vector<uint32_t> indices;
  for (glm::vec3 p : corners) {
    Vertex v;
    v.position = p;
    v.normal = {0, 1, 0};
    v.uv = {p.x, p.z};
    indices.push_back(static_cast<uint32_t>(vertices.size()));
    vertices.push_back(v);
  }
  const Entity e = scene.CreateEntity("mesh");
  MeshRenderer r;
  r.parts.push_back({std::make_shared<Mesh>(std::move(vertices), std::move(indices)), std::move(material)});
  scene.registry.Emplace<MeshRenderer>(e, std::move(r));
  return e;
}

Entity Sun(Scene& scene, glm::vec3 travels, float intensity = 3.0f) {
  Transform t;
  // A light shines along its own -Z, so the rotation is the one that turns -Z to the way the light
  // travels. glm::rotation needs unit vectors, hence the normalize; a zero direction has no
  // answer.
  t.rotation = glm::rotation(glm::vec3(0, 0, -1), glm::normalize(travels));
  const Entity e = scene.CreateEntity("sun", t);
  Light light;
  light.type = LightKind::Sun;
  light.intensity = intensity;
  scene.registry.Emplace<Light>(e, light);
  return e;
}

// The tracing library, one ray per invocation: origin (w 1 for an eye ray), direction (w the
// limit) in; (hit, t, instance, triangle) out.
class RayLibrary : public ::testing::Test {
 protected:
  // Two vec4s, 32 bytes, laid out like TestRay in the shader, so that Trace can upload the vector
  // as it is. A change on one side needs the same change on the other.
  struct Ray {
    glm::vec4 origin;
    glm::vec4 direction;
  };

  void SetUp() override {
    // The bindings 9 and 11 must agree with the ones Trace uses. The eye globals are set before
    // RtTrace because the camera cutout depends on them. After a miss only the first component
    // means anything, and the tests look at nothing else there.
    const std::string source =
        "#version 450 core\n"
        "layout(local_size_x = 1) in;\n"
        "#include \"raytrace.glsl\"\n"
        "struct TestRay { vec4 o; vec4 d; };\n"
        "layout(std430, binding = 9) readonly buffer Rays { TestRay testRays[]; };\n"
        "layout(std430, binding = 11) writeonly buffer Results { vec4 results[]; };\n"
        "void main() {\n"
        "  TestRay r = testRays[gl_GlobalInvocationID.x];\n"
        "  gRtEye = r.o.xyz;\n"
        "  gRtFromEye = r.o.w > 0.5;\n"
        "  RtHit hit;\n"
        "  bool found = RtTrace(r.o.xyz, r.d.xyz, r.d.w, false, hit);\n"
        "  results[gl_GlobalInvocationID.x] = vec4(found ? 1.0 : 0.0, hit.t, float(hit.inst), float(hit.tri));\n"
        "}\n";
    // GLSL has no include of its own, so the text of raytrace.glsl is pasted in from the embedded
    // shaders before compiling.
    const std::string text = Shader::ExpandIncludes(source, 0, embedded::EmbeddedShaders());
    program_ = std::make_unique<Shader>(test::LinkComputeProgram(text.c_str()));
    // The helper only records a compile or link failure; no test can trace without the program.
    ASSERT_FALSE(HasFailure()) << "the tracing library did not compile";
  }
  // The GL error flag stays set until it is read, so this one check covers the calls of the whole
  // test. The buffers are still 0 if the test never traced.
  void TearDown() override {
    rays_.Clear();
    if (buffers_[0]) gl::glDeleteBuffers(2, buffers_);
    EXPECT_EQ(GlError(), static_cast<GLenum>(GL_NO_ERROR));
  }

  // Uploads the scene anew on each call, so a test may add entities between two calls. Result i
  // belongs to ray i.
  std::vector<glm::vec4> Trace(const std::vector<Ray>& rays) {
    // World transforms come before the upload, so that entities made since the last call are
    // traced where they stand.
    scene_.UpdateWorldTransforms();
    rays_.Upload(scene_);
    if (!buffers_[0]) gl::glGenBuffers(2, buffers_);
    gl::glBindBuffer(GL_SHADER_STORAGE_BUFFER, buffers_[0]);
    gl::glBufferData(GL_SHADER_STORAGE_BUFFER, static_cast<GLsizeiptr>(rays.size() * sizeof(Ray)), rays.data(),
                     GL_DYNAMIC_DRAW);
    gl::glBindBuffer(GL_SHADER_STORAGE_BUFFER, buffers_[1]);
    // 16 bytes is one vec4 per ray; the null pointer reserves the space without filling it.
    gl::glBufferData(GL_SHADER_STORAGE_BUFFER, static_cast<GLsizeiptr>(rays.size() * 16), nullptr, GL_DYNAMIC_READ);
    program_->Use();
    rays_.Bind(*program_);
    // These two come after the ray scene's own bindings: the last buffer bound to a point is the
    // one the shader sees.
    gl::glBindBufferBase(GL_SHADER_STORAGE_BUFFER, 9, buffers_[0]);
    gl::glBindBufferBase(GL_SHADER_STORAGE_BUFFER, 11, buffers_[1]);
    // The shader's local size is 1, so one work group is one ray and the group count is the ray
    // count.
    gl::glDispatchCompute(static_cast<GLuint>(rays.size()), 1, 1);
    // Shader writes to a storage buffer are not ordered against a later glGetBufferSubData without
    // this barrier, and the read could return old contents.
    gl::glMemoryBarrier(GL_BUFFER_UPDATE_BARRIER_BIT);
    std::vector<glm::vec4> results(rays.size());
    gl::glBindBuffer(GL_SHADER_STORAGE_BUFFER, buffers_[1]);
    gl::glGetBufferSubData(GL_SHADER_STORAGE_BUFFER, 0, static_cast<GLsizeiptr>(results.size() * 16), results.data());
    gl::glBindBuffer(GL_SHADER_STORAGE_BUFFER, 0);
    return results;
  }

  Scene scene_;
  // Lives through the whole test, not just one Trace, which is what lets the upload test see
  // buffers grow and earlier meshes stay.
  GlRayScene rays_;
  std::unique_ptr<Shader> program_;
  // The first takes the rays in, the second the results out. Both are made by the first Trace and
  // given new storage by each one.
  GLuint buffers_[2] = {};
};

TEST_F(RayLibrary, ZeroDirectionComponentsSelfHitsAndTheNearestHit) {
  // A triangle with an edge on its box's plane x = 1, and a floor below it.
  MeshEntity(scene_, {{1, 0, 0}, {1, 0, 1}, {0, 0, 0}}, MakeMaterial(glm::vec3(1)));
  // Its top is at y = -2 and it reaches 5 m each way, so the rays at 3 meet it and the one at 9
  // passes by.
  Box(scene_, {0, -3, 0}, {5, 1, 5}, MakeMaterial(glm::vec3(1)));
  const std::vector<glm::vec4> r = Trace({
      {{1, 5, 0.5f, 0}, {0, -1, 0, 1e30f}},           // straight down on the box's plane
      {{0.75f, 5, 0.25f, 0}, {0, -1, 0, 1e30f}},      // straight down inside
      {{0.75f, 5e-5f, 0.25f, 0}, {0, -1, 0, 1e30f}},  // 5e-5 above: the triangle is ignored
      {{0.75f, 5, 0.25f, 0}, {0, -1, 0, 4.0f}},       // the limit stops it first
      {{3, 5, 3, 0}, {0, -1, 0, 1e30f}},              // only the floor
      {{9, 5, 9, 0}, {0, -1, 0, 1e30f}},              // nothing
  });
  // This ray runs within the plane x = 1 with a zero x direction. A box test that divides by the
  // direction can get 0 times infinity there, which is NaN, and would lose the hit.
  EXPECT_EQ(r[0].x, 1.0f);
  EXPECT_EQ(r[0].y, 5.0f);
  EXPECT_EQ(r[1].x, 1.0f);
  EXPECT_NEAR(r[1].y, 5.0f, 1e-5f);
  EXPECT_EQ(r[2].x, 1.0f);
  EXPECT_NEAR(r[2].y, 2.0f + 5e-5f, 1e-4f);  // the floor's top at y = -2
  EXPECT_EQ(r[3].x, 0.0f);
  EXPECT_EQ(r[4].x, 1.0f);
  // From y = 5 down to the floor's top at -2 is 7. The ray at x = 3 is outside the triangle, which
  // ends at x = 1.
  EXPECT_NEAR(r[4].y, 7.0f, 1e-5f);
  EXPECT_NE(r[4].z, r[0].z) << "the floor is the other instance";
  EXPECT_EQ(r[5].x, 0.0f);
}

TEST_F(RayLibrary, AlphaCutoffsAndTheCameraCutout) {
  // Four panes above a floor: masked with texture alpha just below and just above its cutoff,
  // blended just below 0.5, and a camera cutout of 1 m.
  auto pane = [&](float x, std::shared_ptr<Material> m) {
    // A right-angled triangle with legs of 1 m at height 1. The rays come down 0.25 m in along
    // both legs, and 0.25 + 0.25 is below 1, so they are well inside it.
    MeshEntity(scene_, {{x, 1, 0}, {x + 1, 1, 0}, {x, 1, 1}}, std::move(m));
  };
  // The alpha comes from the texture alone, since MakeMaterial leaves the base colour's alpha at
  // 1.
  auto alpha = [](AlphaMode mode, float a, float cutoff) {
    auto m = MakeMaterial(glm::vec3(1));
    m->alphaMode = mode;
    m->alphaCutoff = cutoff;
    m->baseColorTexture = Texture::MakeSolid({1, 1, 1, a}, true);
    return m;
  };
  pane(0, alpha(AlphaMode::Mask, 0.48f, 0.5f));
  pane(2, alpha(AlphaMode::Mask, 0.48f, 0.45f));
  // The cutoff of 0 shows that it plays no part in blending: 0.48 is above it, yet the ray has to
  // go through, because blended surfaces are held against 0.5.
  pane(4, alpha(AlphaMode::Blend, 0.48f, 0.0f));
  pane(6, alpha(AlphaMode::Blend, 0.52f, 0.0f));
  auto cutout = MakeMaterial(glm::vec3(1));
  cutout->cameraCutout = 1.0f;
  pane(8, cutout);
  Box(scene_, {0, -1, 0}, {20, 1, 20}, MakeMaterial(glm::vec3(1)));
  const std::vector<glm::vec4> r = Trace({
      {{0.25f, 3, 0.25f, 0}, {0, -1, 0, 1e30f}},
      {{2.25f, 3, 0.25f, 0}, {0, -1, 0, 1e30f}},
      {{4.25f, 3, 0.25f, 0}, {0, -1, 0, 1e30f}},
      {{6.25f, 3, 0.25f, 0}, {0, -1, 0, 1e30f}},
      {{8.25f, 1.5f, 0.25f, 1}, {0, -1, 0, 1e30f}},  // an eye ray 0.5 m away: sees through
      {{8.25f, 1.5f, 0.25f, 0}, {0, -1, 0, 1e30f}},  // a shadow ray: still blocked
      {{8.25f, 3.0f, 0.25f, 1}, {0, -1, 0, 1e30f}},  // an eye ray 2 m away: blocked
  });
  // Only the first four panes have a texture. Three of those have the same colour and still get a
  // layer each, as each is a texture object of its own.
  EXPECT_EQ(rays_.TextureArrayLayers(), 4);
  // Distances from a start at y = 3, with the panes at y = 1 and the floor's top at y = 0. The
  // cutout rays that start at 1.5 have 0.5 to the pane and 1.5 to the floor.
  const float pane1 = 2.0f, floorAt = 3.0f;
  EXPECT_NEAR(r[0].y, floorAt, 1e-4f) << "masked, below the cutoff";
  EXPECT_NEAR(r[1].y, pane1, 1e-4f) << "masked, above the cutoff";
  EXPECT_NEAR(r[2].y, floorAt, 1e-4f) << "blended below 0.5";
  EXPECT_NEAR(r[3].y, pane1, 1e-4f) << "blended from 0.5";
  EXPECT_NEAR(r[4].y, 1.5f, 1e-4f) << "cutout, eye ray";
  EXPECT_NEAR(r[5].y, 0.5f, 1e-4f) << "cutout, shadow ray";
  EXPECT_NEAR(r[6].y, 2.0f, 1e-4f) << "cutout, far eye ray";
}

// Each triangle starts 1.5 times as far out as the one before, from 0.0001 to about 140 million.
// Splitting such a row by position parts only a few triangles from the rest each time, so the tree
// becomes a long chain, and a traversal stack that is too short would lose leaves.
TEST_F(RayLibrary, ADeepTreeOfExponentiallySpacedTrianglesIsTracedToItsLastLeaf) {
  std::vector<glm::vec3> corners;
  for (int i = 0; i < 70; ++i) {
    const float x = std::pow(1.5f, static_cast<float>(i)) * 1e-4f;
    corners.insert(corners.end(), {{x, 0, 0}, {x * 1.2f, 0, 0}, {x, 0, x * 0.2f}});
  }
  MeshEntity(scene_, corners, MakeMaterial(glm::vec3(1)));
  std::vector<Ray> rays;
  for (int i : {0, 20, 40, 60, 69}) {
    const float x = std::pow(1.5f, static_cast<float>(i)) * 1e-4f;
    // A quarter of the way along both legs, which are 0.2 x long: 0.05 x in each direction. The
    // point scales with the triangle, so it is inside at any size.
    rays.push_back({{x * 1.05f, 1, x * 0.05f, 0}, {0, -1, 0, 1e30f}});
  }
  const std::vector<glm::vec4> r = Trace(rays);
  for (size_t i = 0; i < r.size(); ++i) EXPECT_EQ(r[i].x, 1.0f) << i;
}

TEST_F(RayLibrary, UploadsGrowForNewMeshesAndAddedTexturesRebuildTheArray) {
  auto textured = MakeMaterial(glm::vec3(1));
  textured->baseColorTexture = Texture::MakeSolid(glm::vec4(1), true);
  Box(scene_, {0, 0, 0}, {1, 1, 1}, textured);
  Trace({{{0, 5, 0, 0}, {0, -1, 0, 1e30f}}});
  EXPECT_EQ(rays_.TextureArrayLayers(), 1);
  const size_t nodes = rays_.NodeCapacity();
  // The capacity may be larger than what is in use, but never smaller.
  EXPECT_GE(nodes, rays_.MeshNodes().size());

  auto second = MakeMaterial(glm::vec3(1));
  second->baseColorTexture = Texture::MakeSolid(glm::vec4(0.5f), true);
  Box(scene_, {5, 0, 0}, {1, 2, 1}, second);
  // The second upload goes into the same ray scene. The first ray checks the new box, the second
  // that the old one is still found after the texture array changed.
  const std::vector<glm::vec4> r = Trace({{{5, 5, 0, 0}, {0, -1, 0, 1e30f}}, {{0, 5, 0, 0}, {0, -1, 0, 1e30f}}});
  EXPECT_EQ(rays_.TextureArrayLayers(), 2);
  EXPECT_EQ(rays_.BuiltCount(), 2u);
  // The new box has a half height of 2, so its top is 3 m below the start at y = 5; the old one's
  // top at y = 1 is 4 m below.
  EXPECT_NEAR(r[0].y, 3.0f, 1e-4f);
  EXPECT_NEAR(r[1].y, 4.0f, 1e-4f);
}

// Keeps one renderer, scene and camera for a test. A test builds its scene, sets the renderer's
// settings and calls Frames, whose calls carry on from one another, so accumulated samples and
// probes last from one to the next.
class RayPictures : public ::testing::Test {
 protected:
  // When Init fails, the assertion keeps the test body from running, though TearDown still runs.
  void SetUp() override {
    ASSERT_TRUE(renderer.Init());
    test::TurnEffectsOff(renderer.settings);
    test::PlainLook(scene.settings);
  }
  void TearDown() override {
    // Read before Shutdown, so that an error found here belongs to the test's own drawing.
    EXPECT_EQ(GlError(), static_cast<GLenum>(GL_NO_ERROR));
    renderer.Shutdown();
  }
  // Yaw is measured from +X towards +Z and pitch upwards, both in degrees. Looking from (0, 0, 2)
  // to (0, 0, -3) gives the direction (0, 0, -1), so a yaw of -90 and a pitch of 0. The two points
  // must differ.
  void LookAt(glm::vec3 from, glm::vec3 at) {
    const glm::vec3 d = glm::normalize(at - from);
    camera.position = from;
    camera.yaw = glm::degrees(std::atan2(d.z, d.x));
    camera.pitch = glm::degrees(std::asin(d.y));
  }
  // Draws the given number of frames with a fixed time step and returns the last one, three bytes
  // a pixel with the bottom row first. Transforms are updated once, as nothing moves within a
  // call; a test that moves something does so between calls.
  Picture Frames(int count, glm::ivec2 size = kSize) {
    scene.UpdateWorldTransforms();
    for (int i = 0; i < count; ++i) renderer.Render(scene, camera, size, 1.0f / 60.0f);
    EXPECT_EQ(GlError(), static_cast<GLenum>(GL_NO_ERROR));
    Picture picture = renderer.ReadOutputPixels(size);
    // With this variable set, each picture is also written to that folder, named after the test
    // and a running number.
    if (const char* folder = std::getenv("QV_TEST_PICTURES")) {
      const std::string name = std::string(folder) + "/" +
                               ::testing::UnitTest::GetInstance()->current_test_info()->name() + "_" +
                               std::to_string(saved_++) + ".png";
      // The rows run from the bottom up and a PNG's from the top down. The switch is global to the
      // library, so it is put back after the write.
      stbi_flip_vertically_on_write(1);
      stbi_write_png(name.c_str(), size.x, size.y, 3, picture.data(), size.x * 3);
      stbi_flip_vertically_on_write(0);
    }
    return picture;
  }
  // Averages the pixels from lo up to, but not including, hi, in levels from 0 to 255. With y
  // counted from the bottom, (2, 2) to (20, 14) is 18 x 12 pixels at the lower left. The range
  // must not be empty.
  static glm::vec3 Mean(const Picture& p, glm::ivec2 lo, glm::ivec2 hi) {
    glm::vec3 sum(0.0f);
    for (int y = lo.y; y < hi.y; ++y) {
      for (int x = lo.x; x < hi.x; ++x) {
        const unsigned char* t = &p[(static_cast<size_t>(y) * kSize.x + x) * 3];
        sum += glm::vec3(t[0], t[1], t[2]);
      }
    }
    return sum / static_cast<float>((hi.x - lo.x) * (hi.y - lo.y));
  }
  // A room open to the sky above: white floor, a red wall on the left, grey walls elsewhere, lit
  // by a sun that reaches only the red wall and the floor beside it.
  void Room() {
    scene.settings.ambient = 0.05f;
    // The floor's top is at y = 0. The walls stand on it, 3 m high, with their inner faces 4 m
    // from the middle; the side towards the camera is open.
    Box(scene, {0, -0.5f, 0}, {4, 0.5f, 4}, MakeMaterial(glm::vec3(0.8f)));
    Box(scene, {-4.25f, 1.5f, 0}, {0.25f, 1.5f, 4}, MakeMaterial({0.9f, 0.05f, 0.05f}));
    Box(scene, {4.25f, 1.5f, 0}, {0.25f, 1.5f, 4}, MakeMaterial(glm::vec3(0.6f)));
    Box(scene, {0, 1.5f, -4.25f}, {4, 1.5f, 0.25f}, MakeMaterial(glm::vec3(0.6f)));
    // The light drops one metre for each metre it goes left. Passing the right wall's top edge at
    // x = 4, y = 3, it lands at x = 1, so away from the open front the floor to the right of that
    // is in the wall's shadow.
    sun = Sun(scene, {-1.0f, -1.0f, -0.3f});
    LookAt({0, 2.5f, 6}, {-1.5f, 0.3f, 0});
  }

  Renderer renderer;
  Scene scene;
  Camera camera;
  // Set by Room, for tests that change the light afterwards.
  Entity sun = kNullEntity;
  int saved_ = 0;
};

TEST_F(RayPictures, GiCarriesTheRedWallsColourOntoTheFloorAndLogsItsGrid) {
  Room();
  // Taken before the capture starts and with GI off, as the picture to compare with.
  const Picture off = Frames(1);
  EXPECT_EQ(renderer.Report().stats.gi_probes, 0);
  renderer.settings.gi = true;
  test::CaptureStderr err;
  const Picture on = Frames(12);
  const std::string text = err.Text();
  EXPECT_NE(text.find("GI: "), std::string::npos) << text;
  EXPECT_NE(text.find(" probes, "), std::string::npos) << text;
  const RenderStats& stats = renderer.Report().stats;
  EXPECT_GT(stats.gi_probes, 8);
  // The floor in front of the red wall (the picture's lower left): redder with GI.
  const glm::vec3 before = Mean(off, {2, 2}, {20, 14});
  const glm::vec3 after = Mean(on, {2, 2}, {20, 14});
  // Red minus green is compared, not red alone: light that only made the floor brighter would
  // raise both and must not pass for the wall's colour.
  EXPECT_GT(after.r - after.g, before.r - before.g + 4.0f) << before.r << " " << after.r;
  EXPECT_NE(renderer.Report().passTimes.size(), 0u);

  // Switched off again: the picture returns.
  renderer.settings.gi = false;
  // One frame is enough for the old picture to return, so no bounced light lingers once GI is off.
  const Picture again = Frames(1);
  EXPECT_NEAR(Mean(again, {2, 2}, {20, 14}).r, before.r, 1.5f);
  EXPECT_EQ(renderer.Report().stats.gi_probes, 0);
}

TEST_F(RayPictures, TheProbeGridRefitsOnlyWhenTheLevelMovesMoreThanTwoMetres) {
  const Entity floor = Box(scene, {0, -0.5f, 0}, {4, 0.5f, 4}, MakeMaterial(glm::vec3(0.8f)));
  renderer.settings.gi = true;
  test::CaptureStderr err;
  Frames(1);
  const GiProbeLayout first = renderer.GiProbesForTests().Layout();
  scene.registry.Get<Transform>(floor).position.x = 1.9f;
  Frames(1);
  // At 1.9 m the layout has to be exactly the old one, so the comparison has no tolerance.
  EXPECT_EQ(renderer.GiProbesForTests().Layout().origin, first.origin);
  scene.registry.Get<Transform>(floor).position.x = 2.01f;
  Frames(1);
  // The floor moved only 0.11 m since the last frame. The refit shows that the distance counts
  // from where the grid was last fitted, and the origin then makes up the full 2.01 m.
  EXPECT_NEAR(renderer.GiProbesForTests().Layout().origin.x, first.origin.x + 2.01f, 1e-3f);
  // One line for the first fit and one for the refit; the frame at 1.9 m must not log.
  EXPECT_EQ(test::Count(err.Text(), "GI: "), 2u) << err.Text();
}

TEST_F(RayPictures, AProbeInsideAClosedBoxIsSwitchedOffOrMovedAndRelocationOffResetsOffsets) {
  // A closed box whose inside holds probes of a coarse grid: a thick block in the middle of an
  // 8 m floor, so the grid's middle probes lie within it.
  Box(scene, {0, -0.5f, 0}, {4, 0.5f, 4}, MakeMaterial(glm::vec3(0.8f)));
  Box(scene, {0, 1.5f, 0}, {1.5f, 1.5f, 1.5f}, MakeMaterial(glm::vec3(0.5f)));
  Sun(scene, {-0.3f, -1.0f, -0.2f});
  LookAt({0, 5, 8}, {0, 0, 0});
  renderer.settings.gi = true;
  GiProbes& gi = renderer.GiProbesForTests();
  // The highest counts over the eight frames are kept, since a probe moved in one frame may be
  // counted otherwise in a later one.
  int moved = 0, off = 0;
  for (int i = 0; i < 8; ++i) {
    Frames(1);
    moved = std::max(moved, renderer.Report().stats.gi_probes_moved);
    off = std::max(off, renderer.Report().stats.gi_probes_off);
  }
  EXPECT_GT(moved + off, 0) << "some probe is inside the block";
  auto offsets = [&] {
    const GiProbeLayout& l = gi.Layout();
    // Rounds up, so that a last row that isn't full counts: 10 probes in 4 columns give (10 + 3) /
    // 4 = 3 rows. The vector has to hold the whole texture, as glGetTexImage writes all of it.
    const int rows = (l.total + l.columns - 1) / l.columns;
    std::vector<float> texels(static_cast<size_t>(l.columns) * rows * 4);
    gl::glBindTexture(GL_TEXTURE_2D, gi.OffsetsTexture());
    gl::glGetTexImage(GL_TEXTURE_2D, 0, GL_RGBA, GL_FLOAT, texels.data());
    gl::glBindTexture(GL_TEXTURE_2D, 0);
    float largest = 0.0f;
    // All four components of a texel are looked at, so the zero expected at the end means that the
    // whole texture is cleared.
    for (float v : texels) largest = std::max(largest, std::abs(v));
    return largest;
  };
  EXPECT_GT(offsets(), 0.0f);
  EXPECT_LT(offsets(), 0.45f * std::max({gi.Layout().spacing.x, gi.Layout().spacing.y, gi.Layout().spacing.z}));
  renderer.settings.gi_relocation = false;
  Frames(1);
  // Compared with exactly zero: a single frame without relocation has to put the probes back on
  // their grid points.
  EXPECT_EQ(offsets(), 0.0f);
}

TEST_F(RayPictures, ThePathTracerConvergesToItsReferenceRoom) {
  Room();
  renderer.settings.path_tracing = true;
  renderer.settings.path_bounces = 3;
  // Read before the first path-traced frame and compared after all 64.
  const uint64_t counter = renderer.FrameCounter();
  Frames(1);
  EXPECT_EQ(renderer.Report().stats.path_samples, 1);
  Frames(15);
  EXPECT_EQ(renderer.Report().stats.path_samples, 16);
  // Each frame adds one sample and the calls carry on from one another: 1 + 15 + 48 = 64.
  const Picture converged = Frames(48);
  EXPECT_EQ(renderer.Report().stats.path_samples, 64);
  EXPECT_EQ(renderer.FrameCounter(), counter) << "a path-traced frame does not advance the counter";
  test::ExpectLikeReference("path_traced_room", converged, kSize);
}

TEST_F(RayPictures, ThePathTracerResetsOnCameraAndSizeAndCapsOnLightChanges) {
  Room();
  renderer.settings.path_tracing = true;
  // Outside the range on purpose: 0 is raised to 1 bounce, as 40 is lowered to 16 at the end.
  renderer.settings.path_bounces = 0;
  Frames(20);
  EXPECT_EQ(renderer.PathTracerForTests().MaxBounces(), 1);
  EXPECT_EQ(renderer.Report().stats.path_samples, 20);
  // A sun colour change keeps 16 old samples.
  scene.registry.Get<Light>(sun).color = {1.0f, 0.8f, 0.6f};
  Frames(1);
  // The 20 samples are cut down to 16 and this frame adds one. The old light thus fades out
  // instead of the picture starting again from noise.
  EXPECT_EQ(renderer.Report().stats.path_samples, 17);
  // The camera moves: one sample.
  camera.position.x += 0.2f;
  Frames(1);
  EXPECT_EQ(renderer.Report().stats.path_samples, 1);
  Frames(2);
  // With the camera still again, samples add up: 1 + 2.
  EXPECT_EQ(renderer.Report().stats.path_samples, 3);
  // A resize reallocates and resets.
  const uint32_t before = renderer.PathTracerForTests().Output();
  Frames(1, {32, 24});
  EXPECT_EQ(renderer.Report().stats.path_samples, 1);
  // Only checks that there is a texture. GL may hand out a freed name again, so a new texture need
  // not have a new number.
  EXPECT_NE(renderer.PathTracerForTests().Output(), 0u);
  (void)before;
  renderer.settings.path_bounces = 40;
  Frames(1, {32, 24});
  EXPECT_EQ(renderer.PathTracerForTests().MaxBounces(), 16);
}

TEST_F(RayPictures, FirefliesAreCappedAndSamplesThatAreNoNumberAddBlack) {
  // A blinding emissive wall fills the view, with a strip of NaN emission.
  auto blinding = MakeMaterial(glm::vec3(0));
  blinding->emissive = glm::vec3(1e6f);
  Box(scene, {0, 0, -3}, {10, 10, 0.5f}, blinding);
  auto broken = MakeMaterial(glm::vec3(0));
  broken->emissive = glm::vec3(std::numeric_limits<float>::quiet_NaN());
  // The strip's front is at z = -2.3 and the wall's at -2.5, so the strip hides the wall for 0.3 m
  // on each side of the middle.
  Box(scene, {0, 0, -2.4f}, {0.3f, 10, 0.1f}, broken);
  LookAt({0, 0, 2}, {0, 0, -3});
  renderer.settings.path_tracing = true;
  Frames(3);
  // The path tracer's own float texture is read, as the 8-bit picture would clip at white and
  // couldn't tell 64 from a million.
  const uint32_t output = renderer.PathTracerForTests().Output();
  ASSERT_NE(output, 0u);
  std::vector<float> texels(static_cast<size_t>(kSize.x) * kSize.y * 4);
  gl::glBindTexture(GL_TEXTURE_2D, output);
  gl::glGetTexImage(GL_TEXTURE_2D, 0, GL_RGBA, GL_FLOAT, texels.data());
  gl::glBindTexture(GL_TEXTURE_2D, 0);
  float brightest = 0.0f;
  bool sawBlack = false;
  for (size_t i = 0; i < texels.size(); i += 4) {
    // Checked before the maximum is taken: std::max(brightest, NaN) returns brightest, so a NaN
    // would slip through unseen.
    ASSERT_TRUE(std::isfinite(texels[i]) && std::isfinite(texels[i + 1]) && std::isfinite(texels[i + 2])) << i;
    const float lum = 0.2126f * texels[i] + 0.7152f * texels[i + 1] + 0.0722f * texels[i + 2];
    brightest = std::max(brightest, lum);
    sawBlack = sawBlack || lum == 0.0f;
  }
  // The luminance weights add up to 1, so a grey of 64 in each channel has a luminance of 64.
  EXPECT_NEAR(brightest, 64.0f, 0.1f);
  EXPECT_TRUE(sawBlack) << "the NaN strip";
}

// A compute shader that does not compile (an include file without a version line stands in for
// it) turns its own feature off with one error line: the frame is rasterised as if the feature
// were off, and the other ray-traced feature still runs. (Not a fragment shader's source: Mesa
// compiles one as a compute shader and then crashes linking it.)
TEST_F(RayPictures, AShaderThatDoesNotCompileTurnsOnlyItsFeatureOffWithOneError) {
  Room();
  // Drawn by the fixture's renderer with both features off. The broken renderers below draw the
  // same scene from the same camera and have to match it.
  const Picture raster = Frames(1);
  struct Case {
    const char* shader;
    const char* line;
    bool gi;  // the broken feature: GI, else path tracing
  };
  const Case cases[] = {
      {"pathtrace.comp", "Path tracing isn't available (its shader didn't compile)", false},
      {"ddgi_relocate.comp", "Global illumination isn't available (its shaders didn't compile)", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shader);
    // A new renderer for each case, so that neither the replaced shader nor an error already
    // logged carries over to the next.
    Renderer broken;
    ASSERT_TRUE(broken.Init());
    test::TurnEffectsOff(broken.settings);
    if (c.gi) {
      broken.GiProbesForTests().ReplaceSourceForTests(c.shader, "raytrace.glsl");
    } else {
      broken.PathTracerForTests().UseSourceForTests("raytrace.glsl");
    }
    broken.settings.gi = c.gi;
    broken.settings.path_tracing = !c.gi;
    test::CaptureStderr err;
    // Three frames, so that an error logged again in each frame would show up in the count below.
    for (int i = 0; i < 3; ++i) broken.Render(scene, camera, kSize, 1.0f / 60.0f);
    EXPECT_EQ(GlError(), static_cast<GLenum>(GL_NO_ERROR));
    const Picture picture = broken.ReadOutputPixels(kSize);
    EXPECT_EQ(broken.Report().stats.path_samples, 0);
    EXPECT_EQ(broken.Report().stats.gi_probes, 0);
    const glm::vec3 drawn = Mean(picture, {0, 0}, kSize), expected = Mean(raster, {0, 0}, kSize);
    // Without this, two black pictures would match and the comparison would prove nothing.
    EXPECT_GT(expected.r + expected.g + expected.b, 30.0f) << "the room is lit";
    EXPECT_LT(glm::distance(drawn, expected), 1.0f) << drawn.r << " " << expected.r;

    // The other feature.
    broken.settings.gi = !c.gi;
    broken.settings.path_tracing = c.gi;
    for (int i = 0; i < 2; ++i) broken.Render(scene, camera, kSize, 1.0f / 60.0f);
    EXPECT_EQ(GlError(), static_cast<GLenum>(GL_NO_ERROR));
    if (c.gi) {
      // Exactly one sample for each of the two frames, so the failed feature left nothing behind
      // in the count.
      EXPECT_EQ(broken.Report().stats.path_samples, 2);
    } else {
      EXPECT_GT(broken.Report().stats.gi_probes, 8);
    }
    const std::string text = err.Text();
    EXPECT_EQ(test::Count(text, c.line), 1u) << text;
    // Together with the check above, this rules out an error line about the other feature.
    EXPECT_EQ(test::Count(text, "isn't available"), 1u) << text;
    // The fixture shuts down only its own renderer.
    broken.Shutdown();
  }
}

}  // namespace
}  // namespace qv
