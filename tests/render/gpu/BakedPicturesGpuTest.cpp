// Small pictures of a dark room lit only by the level's baked inputs, each switched on and off:
// light probes light a box, a lightmap lights a lightmapped floor, a grading table recolours the
// picture. The level's paths come from its WorldSettings, as the importer fills them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include <stb_image_write.h>

#include "render/core/Material.h"
#include "render/core/Mesh.h"
#include "render/Renderer.h"
#include "scene/Camera.h"
#include "scene/Scene.h"
#include "tests/render/gpu/GpuTestWindow.h"
#include "tests/support/CaptureStderr.h"
#include "tests/support/ProbeFile.h"
#include "tests/support/TempDir.h"

namespace qv {
namespace {

constexpr glm::ivec2 kSize{64, 48};

GLenum GlError() {
  static const auto getError = test::TestFunction<PFNGLGETERRORPROC>("glGetError");
  return getError();
}

// A floor quad of 8 x 8 m at y = 0 whose lightmap UVs span the lightmap once.
std::shared_ptr<Mesh> LightmappedFloor() {
  std::vector<Vertex> vertices(4);
  const glm::vec2 corners[4] = {{-4, -4}, {4, -4}, {4, 4}, {-4, 4}};
  for (int i = 0; i < 4; ++i) {
    vertices[i].position = {corners[i].x, 0.0f, corners[i].y};
    vertices[i].normal = {0.0f, 1.0f, 0.0f};
    vertices[i].tangent = {1.0f, 0.0f, 0.0f, 1.0f};
    vertices[i].uv = corners[i] / 8.0f + 0.5f;
    vertices[i].lightmapUv = vertices[i].uv;
  }
  return std::make_shared<Mesh>(std::move(vertices), std::vector<uint32_t>{0, 2, 1, 0, 3, 2});
}

class BakedPictures : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(renderer.Init());
    RenderSettings& s = renderer.settings;
    s.aa = AntiAliasing::Off;
    s.ssao = s.ssr = s.bloom = s.motion_blur = s.volumetrics = s.dof = false;
    WorldSettings& w = scene.settings;
    w.skyZenith = w.skyHorizon = w.ground = glm::vec3(0.0f);
    w.ambient = 0.0f;
    w.fogDensity = 0.0f;
    w.filmicToneMapping = false;
    grey->roughness = 1.0f;
    grey->baseColor = {0.8f, 0.8f, 0.8f, 1.0f};
    camera.position = {0.0f, 2.0f, 5.0f};
    camera.yaw = -90.0f;  // looking down -z
    camera.pitch = -20.0f;
  }
  void TearDown() override { renderer.Shutdown(); }

  void Add(std::shared_ptr<Mesh> mesh, glm::vec3 position) {
    const Entity e = scene.CreateEntity("part", Transform{position});
    MeshRenderer r;
    r.parts.push_back({std::move(mesh), grey});
    scene.registry.Emplace<MeshRenderer>(e, std::move(r));
  }
  std::vector<unsigned char> Picture() {
    scene.UpdateWorldTransforms();
    for (int i = 0; i < 2; ++i) renderer.Render(scene, camera, kSize, 1.0f / 60.0f);
    EXPECT_EQ(GlError(), static_cast<GLenum>(GL_NO_ERROR));
    std::vector<unsigned char> picture = renderer.ReadOutputPixels(kSize);
    if (const char* folder = std::getenv("QV_TEST_PICTURES")) {
      const std::string name = std::string(folder) + "/baked-" +
                               ::testing::UnitTest::GetInstance()->current_test_info()->name() + "-" +
                               std::to_string(saved++) + ".png";
      stbi_flip_vertically_on_write(1);
      stbi_write_png(name.c_str(), kSize.x, kSize.y, 3, picture.data(), kSize.x * 3);
    }
    return picture;
  }
  // The picture's colour where a world point lands.
  glm::vec3 At(const std::vector<unsigned char>& picture, glm::vec3 world) const {
    const glm::vec4 clip = camera.Projection(float(kSize.x) / kSize.y) * camera.View() * glm::vec4(world, 1.0f);
    const glm::vec2 ndc = glm::vec2(clip) / clip.w;
    const int x = std::clamp(static_cast<int>((ndc.x * 0.5f + 0.5f) * kSize.x), 0, kSize.x - 1);
    const int y = std::clamp(static_cast<int>((ndc.y * 0.5f + 0.5f) * kSize.y), 0, kSize.y - 1);
    const unsigned char* p = &picture[(static_cast<size_t>(y) * kSize.x + x) * 3];
    return {p[0], p[1], p[2]};
  }

  test::TempDir dir;
  Renderer renderer;
  Scene scene;
  Camera camera;
  std::shared_ptr<Material> grey = std::make_shared<Material>();
  int saved = 0;
};

TEST_F(BakedPictures, ProbesLightABoxInADarkRoomOnlyWithLightProbesOn) {
  Add(Mesh::MakeBox({4.0f, 0.05f, 4.0f}, 1.0f), {0.0f, -0.05f, 0.0f});
  Add(Mesh::MakeBox({0.6f, 0.6f, 0.6f}, 1.0f), {0.0f, 0.6f, 0.0f});
  // 2 x 2 x 2 probes around the box: red light, brighter from above.
  test::ProbeFile file;
  file.nx = file.ny = file.nz = 2;
  file.origin = {-2.0f, 0.0f, -2.0f};
  file.spacing = 4.0f;
  for (size_t p = 0; p < 8; ++p) {
    file.SetCoefficient(p, 0, {1.5f, 0.2f, 0.1f});
    file.SetCoefficient(p, 1, {0.6f, 0.1f, 0.05f});
  }
  const std::string path = dir.Write("room.qvlp", file.Bytes()).string();
  scene.settings.lightProbes = path;

  test::CaptureStderr err;
  const std::vector<unsigned char> lit = Picture();
  EXPECT_EQ(err.Text(), "[Quorvane] info  Light probes: " + path + " (2x2x2, 4.00 m)\n");
  const glm::vec3 boxTop = At(lit, {0.0f, 1.2f, 0.2f});
  const glm::vec3 boxFront = At(lit, {0.0f, 0.5f, 0.6f});
  EXPECT_GT(boxTop.r, 60.0f);
  EXPECT_GT(boxTop.r, boxTop.g + 30.0f);  // the probes' red
  EXPECT_GT(boxTop.r, boxFront.r);        // brighter from above
  EXPECT_GT(boxFront.r, 30.0f);

  renderer.settings.light_probes = false;
  const std::vector<unsigned char> dark = Picture();
  EXPECT_LT(At(dark, {0.0f, 1.2f, 0.2f}).r, 5.0f);
  EXPECT_LT(At(dark, {0.0f, 0.5f, 0.6f}).r, 5.0f);
}

TEST_F(BakedPictures, ALightmapLightsOnlyTheLightmappedFloor) {
  // 2 x 2 lightmap: bright green on the left half (u < 0.5), black on the right.
  const float texels[] = {0.0f, 2.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 2.0f, 0.0f, 0.0f, 0.0f, 0.0f};
  const std::string path = (dir / "lm.hdr").string();
  ASSERT_NE(stbi_write_hdr(path.c_str(), 2, 2, 3, texels), 0);
  Add(LightmappedFloor(), glm::vec3(0.0f));
  Add(Mesh::MakeBox({0.4f, 0.4f, 0.4f}, 1.0f), {0.0f, 0.4f, -1.0f});  // not lightmapped
  scene.settings.lightmap = path;

  test::CaptureStderr err;
  const std::vector<unsigned char> lit = Picture();
  EXPECT_EQ(err.Text(), "[Quorvane] info  Baked lighting: " + path + " (2x2)\n");
  const glm::vec3 left = At(lit, {-2.5f, 0.0f, 1.0f});
  const glm::vec3 right = At(lit, {2.5f, 0.0f, 1.0f});
  EXPECT_GT(left.g, 60.0f);
  EXPECT_GT(left.g, left.r + 40.0f);
  EXPECT_LT(right.g, 5.0f);
  EXPECT_LT(At(lit, {0.0f, 0.6f, -0.6f}).g, 5.0f);  // the box takes no lightmap

  scene.settings.lightmap.clear();
  const std::vector<unsigned char> dark = Picture();
  EXPECT_LT(At(dark, {-2.5f, 0.0f, 1.0f}).g, 5.0f);
}

TEST_F(BakedPictures, AGradingTableRecoloursThePictureAndA32EntryTableReadsItsOwnEntries) {
  // Probes light the floor a flat grey; the table maps every colour to a fixed mix that shows
  // which entry was read: red = the entry's red index scaled to 255, blue 255 - that.
  Add(Mesh::MakeBox({4.0f, 0.05f, 4.0f}, 1.0f), {0.0f, -0.05f, 0.0f});
  test::ProbeFile file;
  file.SetCoefficient(0, 0, glm::vec3(1.2f));
  scene.settings.lightProbes = dir.Write("flat.qvlp", file.Bytes()).string();
  const glm::vec3 floorPoint{0.0f, 0.0f, 1.0f};
  const glm::vec3 plain = At(Picture(), floorPoint);
  ASSERT_GT(plain.r, 40.0f);
  ASSERT_LT(plain.r, 215.0f);

  for (int n : {16, 32}) {
    SCOPED_TRACE(n);
    std::vector<uint8_t> strip;
    for (int g = 0; g < n; ++g) {
      for (int b = 0; b < n; ++b) {
        for (int r = 0; r < n; ++r) {
          const int value = r * 255 / (n - 1);
          strip.insert(strip.end(), {uint8_t(value), 0, uint8_t(255 - value), 255});
        }
      }
    }
    const std::string path = (dir / ("grade" + std::to_string(n) + ".png")).string();
    ASSERT_NE(stbi_write_png(path.c_str(), n * n, n, 4, strip.data(), n * n * 4), 0);
    scene.settings.gradingLut = path;
    const std::vector<unsigned char> picture = Picture();
    const glm::vec3 graded = At(picture, floorPoint);
    // A table that maps red through unchanged (red index r gives r / (N - 1)) keeps the plain red,
    // whatever N is, when it is sampled at its own texel centres.
    EXPECT_NEAR(graded.r, plain.r, 4.0f);
    EXPECT_NEAR(graded.b, 255.0f - plain.r, 4.0f);
    EXPECT_LT(graded.g, 3.0f);
    // The black sky is the table's first entry exactly; read as a 16-entry table, a 32-entry one
    // would give red 4 here.
    const unsigned char* sky = &picture[static_cast<size_t>(kSize.y - 1) * kSize.x * 3];
    EXPECT_LE(sky[0], 1);
    EXPECT_GE(sky[2], 254);
  }
  scene.settings.gradingLut.clear();
  EXPECT_NEAR(At(Picture(), floorPoint).g, plain.g, 1.0f);
}

}  // namespace
}  // namespace qv
