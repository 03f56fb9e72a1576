// The level's baked inputs on a real context: the lightmap, probe and grading-table loaders (load
// once per path, the per-level reset, bad files, the driver's size limits), and the probe sampling
// of the lit shader (light_probes.glsl) against LightProbeGrid::Sample at a table of points.
#include <gtest/gtest.h>

#include <cmath>
#include <algorithm>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <glm/geometric.hpp>

#include "render/BakedLighting.h"
#include "render/Shader.h"
#include "shaders/EmbeddedShaders.h"
#include "tests/render/gpu/GpuTestWindow.h"
#include "tests/support/BakedFiles.h"
#include "tests/support/CaptureStderr.h"
#include "tests/support/ProbeFile.h"
#include "tests/support/TempDir.h"

namespace qv {
namespace {

GLenum GlError() {
  static const auto getError = test::TestFunction<PFNGLGETERRORPROC>("glGetError");
  return getError();
}

glm::ivec3 TextureSize(GLenum target, uint32_t texture, GLint* format = nullptr) {
  gl::glBindTexture(target, texture);
  glm::ivec3 size(0);
  gl::glGetTexLevelParameteriv(target, 0, GL_TEXTURE_WIDTH, &size.x);
  gl::glGetTexLevelParameteriv(target, 0, GL_TEXTURE_HEIGHT, &size.y);
  gl::glGetTexLevelParameteriv(target, 0, GL_TEXTURE_DEPTH, &size.z);
  if (format) gl::glGetTexLevelParameteriv(target, 0, GL_TEXTURE_INTERNAL_FORMAT, format);
  gl::glBindTexture(target, 0);
  return size;
}

using test::Count;
using test::WriteHdr;
using test::WriteStrip;

class BakedLightingGpu : public ::testing::Test {
 protected:
  void SetUp() override { baked.Init(); }
  void TearDown() override {
    baked.Shutdown();
    EXPECT_EQ(GlError(), static_cast<GLenum>(GL_NO_ERROR));
  }
  test::TempDir dir;
  BakedLighting baked;
};

TEST_F(BakedLightingGpu, ALightmapLoadsOncePerPathAgainAfterTheLevelResetAndUnloadsForAnEmptyPath) {
  const std::string path = WriteHdr(dir, "lm.hdr", 8, 4, {2.5f, 0.5f, 0.25f}).string();
  test::CaptureStderr err;
  baked.LoadLightmap(path);
  const uint32_t first = baked.Lightmap();
  ASSERT_NE(first, 0u);
  GLint format = 0;
  EXPECT_EQ(TextureSize(GL_TEXTURE_2D, first, &format), glm::ivec3(8, 4, 1));
  EXPECT_EQ(format, GL_RGB16F);
  // Irradiance above 1 survives: a float texture, not bytes.
  std::vector<float> texels(8 * 4 * 3);
  gl::glBindTexture(GL_TEXTURE_2D, first);
  gl::glGetTexImage(GL_TEXTURE_2D, 0, GL_RGB, GL_FLOAT, texels.data());
  EXPECT_NEAR(texels[0], 2.5f, 0.02f);
  EXPECT_NEAR(texels[2], 0.25f, 0.01f);

  baked.LoadLightmap(path);  // the next frame: one comparison, no second decode
  EXPECT_EQ(baked.Lightmap(), first);
  EXPECT_EQ(Count(err.Text(), "Baked lighting: " + path + " (8x4)"), 1u) << err.Text();

  baked.Forget();  // a new level naming the same file loads it again
  baked.LoadLightmap(path);
  EXPECT_NE(baked.Lightmap(), 0u);
  EXPECT_EQ(Count(err.Text(), "Baked lighting: " + path + " (8x4)"), 2u);

  baked.LoadLightmap("");
  EXPECT_EQ(baked.Lightmap(), 0u);
  EXPECT_EQ(Count(err.Text(), "warn"), 0u) << err.Text();
}

TEST_F(BakedLightingGpu, ALightmapThatCannotBeUsedWarnsOnceAndIsNotRetriedEveryFrame) {
  const std::string broken = dir.Write("broken.png", "not an image").string();
  const std::string wide = WriteHdr(dir, "wide.hdr", 64, 2, glm::vec3(1.0f)).string();
  const std::string good = WriteHdr(dir, "good.hdr", 2, 2, glm::vec3(1.0f)).string();
  baked.SetLimitsForTests(32, 2048);
  for (const std::string& path : {broken, wide, (dir / "missing.hdr").string()}) {
    SCOPED_TRACE(path);
    baked.LoadLightmap(good);
    ASSERT_NE(baked.Lightmap(), 0u);
    test::CaptureStderr err;
    for (int frame = 0; frame < 3; ++frame) baked.LoadLightmap(path);
    EXPECT_EQ(err.Text(), "[Quorvane] warn  Could not load lightmap " + path + "\n");
    EXPECT_EQ(baked.Lightmap(), 0u);  // the previous level's picture is gone too
  }
}

TEST_F(BakedLightingGpu, GradingStripsBecomeVolumesAndWrongSizesAreRefusedWithTheSizeTheyNeed) {
  const std::string strip16 = WriteStrip(dir, "grade16.png", 256, 16).string();
  test::CaptureStderr err;
  baked.LoadColorLut(strip16);
  ASSERT_NE(baked.ColorLut(), 0u);
  EXPECT_EQ(baked.ColorLutSide(), 16);
  GLint format = 0;
  EXPECT_EQ(TextureSize(GL_TEXTURE_3D, baked.ColorLut(), &format), glm::ivec3(16));
  EXPECT_EQ(format, GL_RGBA8);
  std::vector<uint8_t> volume(16 * 16 * 16 * 4);
  gl::glBindTexture(GL_TEXTURE_3D, baked.ColorLut());
  gl::glPixelStorei(GL_PACK_ALIGNMENT, 1);
  gl::glGetTexImage(GL_TEXTURE_3D, 0, GL_RGBA, GL_UNSIGNED_BYTE, volume.data());
  // Texel (r 5, g 9, b 3) is pixel (3 x 16 + 5, 9) of the strip.
  const uint8_t* texel = &volume[((3 * 16 + 9) * 16 + 5) * 4];
  EXPECT_EQ(texel[0], 53);
  EXPECT_EQ(texel[1], 9);
  EXPECT_EQ(texel[2], 200);
  EXPECT_EQ(err.Text(), "");

  const std::string strip32 = WriteStrip(dir, "grade32.png", 1024, 32).string();
  baked.LoadColorLut(strip32);
  EXPECT_EQ(baked.ColorLutSide(), 32);

  const std::string wrong = WriteStrip(dir, "wrong.png", 256, 32).string();
  const std::string broken = dir.Write("broken.png", "no").string();
  struct Case {
    std::string path;
    std::string warning;
  };
  for (const Case& c : {Case{wrong, "must be a 1024x32 strip"}, Case{broken, "must be a 0x0 strip"}}) {
    test::CaptureStderr bad;
    baked.LoadColorLut(strip16);
    baked.LoadColorLut(c.path);
    baked.LoadColorLut(c.path);
    EXPECT_EQ(bad.Text(), "[Quorvane] warn  Colour grading LUT " + c.path + " " + c.warning + "\n");
    EXPECT_EQ(baked.ColorLut(), 0u);
    EXPECT_EQ(baked.ColorLutSide(), 0);
  }
  baked.LoadColorLut(strip16);
  baked.LoadColorLut("");
  EXPECT_EQ(baked.ColorLut(), 0u);
}

TEST_F(BakedLightingGpu, ProbesBecomeANineTileVolumeUnlessTheFileOrTheDriverRefuses) {
  test::ProbeFile file;
  file.nx = 3;
  file.ny = 2;
  file.nz = 4;
  file.origin = {-1.0f, 0.0f, 2.0f};
  file.spacing = 1.5f;
  const std::string path = dir.Write("level.qvlp", file.Bytes()).string();
  test::CaptureStderr err;
  baked.LoadLightProbes(path);
  baked.LoadLightProbes(path);
  ASSERT_NE(baked.ProbeVolume(), 0u);
  GLint format = 0;
  EXPECT_EQ(TextureSize(GL_TEXTURE_3D, baked.ProbeVolume(), &format), glm::ivec3(27, 2, 4));
  EXPECT_EQ(format, GL_RGBA32F);
  EXPECT_EQ(err.Text(), "[Quorvane] info  Light probes: " + path + " (3x2x4, 1.50 m)\n");
  EXPECT_EQ(baked.Probes().ProbeCount(), 24u);

  // A file that fails: no volume and an empty grid, so the shader uses no probes.
  const std::string bad = dir.Write("bad.qvlp", file.Bytes().substr(0, 100)).string();
  baked.LoadLightProbes(bad);
  EXPECT_EQ(baked.ProbeVolume(), 0u);
  EXPECT_TRUE(baked.Probes().Empty());
  EXPECT_EQ(Count(err.Text(), "Light probes " + bad + " are truncated"), 1u);

  // Wider than the driver's largest 3D texture (9 x 3 = 27 > 16): the grid stays for scripts,
  // the volume is not made, one warning.
  baked.SetLimitsForTests(8192, 16);
  test::CaptureStderr limit;
  baked.LoadLightProbes(path);
  baked.LoadLightProbes(path);
  EXPECT_EQ(baked.ProbeVolume(), 0u);
  EXPECT_EQ(baked.Probes().ProbeCount(), 24u);
  EXPECT_EQ(Count(limit.Text(), "warn  Light probes " + path + " need a 27x2x4 texture"), 1u) << limit.Text();
  EXPECT_EQ(Count(limit.Text(), "info"), 0u);
}

// ---- The shader's sampling against the CPU's ----------------------------------------------

constexpr const char* kProbeProbe = R"(#version 450 core
layout(local_size_x = 1) in;
#include "light_probes.glsl"
layout(std430, binding = 0) readonly buffer Points { vec4 points[]; };
layout(std430, binding = 1) writeonly buffer Results { vec4 results[]; };
uniform vec3 uDirections[3];
void main() {
  uint i = gl_GlobalInvocationID.x;
  vec3 c[9];
  ProbeSH(points[i].xyz, c);
  for (int k = 0; k < 9; ++k) results[i * 13u + uint(k)] = vec4(c[k], 0.0);
  for (int d = 0; d < 3; ++d) results[i * 13u + 9u + uint(d)] = vec4(ProbeIrradiance(points[i].xyz, uDirections[d]), 0.0);
  results[i * 13u + 12u] = vec4(float(uHasProbes));
}
)";

GLuint LinkProbeProbe() {
  return test::LinkComputeProgram(Shader::ExpandIncludes(kProbeProbe, 0, embedded::EmbeddedShaders()).c_str());
}

class ProbeShaderGpu : public BakedLightingGpu {
 protected:
  void SetUp() override {
    BakedLightingGpu::SetUp();
    program = std::make_unique<Shader>(LinkProbeProbe());
  }

  // Loads the file, runs the shader's sampling at the points and compares it with the CPU's:
  // the nine coefficients and the irradiance in three directions.
  void Compare(const test::ProbeFile& file, const std::vector<glm::vec3>& points) {
    baked.LoadLightProbes(dir.Write("probes" + std::to_string(++files) + ".qvlp", file.Bytes()).string());
    const LightProbeGrid& grid = baked.Probes();
    ASSERT_FALSE(grid.Empty());
    const glm::vec3 directions[3] = {
        {0.0f, 1.0f, 0.0f}, glm::normalize(glm::vec3(1.0f, -1.0f, 0.5f)), {0.0f, 0.0f, -1.0f}};
    Shader& shader = *program;
    shader.Use();
    baked.SetProbeUniforms(shader, true);
    gl::glUniform3fv(shader.Location("uDirections"), 3, &directions[0].x);
    std::vector<glm::vec4> in;
    for (glm::vec3 p : points) in.emplace_back(p, 1.0f);
    std::vector<glm::vec4> out(points.size() * 13);
    GLuint buffers[2];
    gl::glGenBuffers(2, buffers);
    gl::glBindBuffer(GL_SHADER_STORAGE_BUFFER, buffers[0]);
    gl::glBufferData(GL_SHADER_STORAGE_BUFFER, in.size() * 16, in.data(), GL_STATIC_DRAW);
    gl::glBindBufferBase(GL_SHADER_STORAGE_BUFFER, 0, buffers[0]);
    gl::glBindBuffer(GL_SHADER_STORAGE_BUFFER, buffers[1]);
    gl::glBufferData(GL_SHADER_STORAGE_BUFFER, out.size() * 16, nullptr, GL_STATIC_READ);
    gl::glBindBufferBase(GL_SHADER_STORAGE_BUFFER, 1, buffers[1]);
    gl::glDispatchCompute(static_cast<GLuint>(points.size()), 1, 1);
    gl::glMemoryBarrier(GL_BUFFER_UPDATE_BARRIER_BIT);
    gl::glGetBufferSubData(GL_SHADER_STORAGE_BUFFER, 0, out.size() * 16, out.data());
    gl::glDeleteBuffers(2, buffers);

    for (size_t i = 0; i < points.size(); ++i) {
      SCOPED_TRACE(testing::Message() << "point " << i);
      const ShCoefficients expected = grid.Sample(points[i]);
      for (int k = 0; k < 9; ++k) {
        for (int c = 0; c < 3; ++c) EXPECT_NEAR(out[i * 13 + k][c], expected[k][c], 1e-4f) << "coefficient " << k;
      }
      for (int d = 0; d < 3; ++d) {
        const glm::vec3 irradiance = EvaluateSH(expected, directions[d]);
        for (int c = 0; c < 3; ++c) EXPECT_NEAR(out[i * 13 + 9 + d][c], irradiance[c], 1e-4f) << "direction " << d;
      }
      EXPECT_EQ(out[i * 13 + 12].x, 1.0f);
    }
  }

  std::unique_ptr<Shader> program;
  int files = 0;
};

TEST_F(ProbeShaderGpu, TheLitShadersProbeLightAgreesWithTheCpuSampleAtATableOfPoints) {
  // 3 x 2 x 2 probes 0.8 m apart from (0.5, -1, 2), coefficients of both signs (the clamp of the
  // evaluated irradiance matters), and walls: probe 1 sees 0.1 m towards +x, probe 4 0.3 m
  // towards -y, probe 7 nothing towards -z.
  test::ProbeFile file;
  file.nx = 3;
  file.ny = 2;
  file.nz = 2;
  file.origin = {0.5f, -1.0f, 2.0f};
  file.spacing = 0.8f;
  for (size_t p = 0; p < 12; ++p) {
    for (int k = 0; k < 9; ++k) {
      const float v = std::sin(float(p * 9 + k) * 1.7f);
      file.SetCoefficient(p, k, glm::vec3(v, 0.5f * v + 0.2f, std::cos(float(p + k))) * (k == 0 ? 2.0f : 0.7f));
    }
  }
  file.SetDistance(1, 1, 0.1f);
  file.SetDistance(4, 2, 0.3f);
  file.SetDistance(7, 4, 0.0f);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const std::vector<glm::vec3> points = {
      {0.5f, -1.0f, 2.0f},      // on probe 0
      {2.1f, -0.2f, 2.8f},      // on the last probe
      {0.9f, -0.6f, 2.4f},      // the middle of the first cell
      {1.45f, -1.0f, 2.0f},     // 0.05 m past probe 1's free distance: a quarter faded
      {1.6f, -0.9f, 2.1f},      // 0.2 m past it: gone
      {1.3f, -0.6f, 2.0f},      // 0.1 m below probe 4's free distance: half faded
      {1.3f, -0.95f, 2.7f},     // 0.1 m in front of probe 7's wall
      {1.65f, -0.55f, 2.78f},   // several at once
      {-5.0f, 3.0f, 9.0f},      // outside: clamped to the grid's faces
      {10.0f, -10.0f, -10.0f},  //
      {1.3f, -0.6f, nan},       // not finite: zeros
  };
  Compare(file, points);
  // The table does reach the fade: without walls these points sample differently.
  LightProbeGrid open = baked.Probes();
  std::fill(open.distances.begin(), open.distances.end(), LightProbeGrid::kNoWall);
  for (size_t i : {3u, 4u, 5u, 6u}) EXPECT_NE(open.Sample(points[i])[0], baked.Probes().Sample(points[i])[0]) << i;

  // Two probes hiding from each other: the plain trilinear pass.
  test::ProbeFile pair;
  pair.nx = 2;
  pair.SetCoefficient(0, 0, {1.0f, 0.0f, 0.0f});
  pair.SetCoefficient(1, 0, {0.0f, 0.0f, 1.0f});
  pair.SetDistance(0, 1, 0.0f);
  pair.SetDistance(1, 0, 0.0f);
  Compare(pair, {{0.5f, 0.0f, 0.0f}, {0.7f, 0.3f, -0.2f}, {0.05f, 0.0f, 0.0f}});
  EXPECT_NEAR(baked.Probes().Sample({0.5f, 0.0f, 0.0f})[0].b, 0.5f, 1e-6f);
}

TEST_F(ProbeShaderGpu, ProbesAreUsedOnlyWithTheirVolumeAndTheSettingOn) {
  test::ProbeFile file;
  baked.LoadLightProbes(dir.Write("one.qvlp", file.Bytes()).string());
  Shader& shader = *program;
  shader.Use();
  const auto getUniform = test::TestFunction<PFNGLGETUNIFORMIVPROC>("glGetUniformiv");
  auto has = [&] {
    GLint value = -1;
    getUniform(shader.Program(), shader.Location("uHasProbes"), &value);
    return value;
  };
  baked.SetProbeUniforms(shader, true);
  EXPECT_EQ(has(), 1);
  baked.SetProbeUniforms(shader, false);
  EXPECT_EQ(has(), 0);
  baked.LoadLightProbes("");
  baked.SetProbeUniforms(shader, true);
  EXPECT_EQ(has(), 0);
}

}  // namespace
}  // namespace qv
