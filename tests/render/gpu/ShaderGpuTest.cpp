// Every OpenGL shader of the embedded library compiles and links; the location cache and setters
// work on a real program.
#include <gtest/gtest.h>

#include <string>

#include "render/Shader.h"
#include "render/passes/OpaquePass.h"
#include "shaders/EmbeddedShaders.h"
#include "tests/render/gpu/GpuTestWindow.h"
#include "tests/support/CaptureStderr.h"

namespace qv {
namespace {

// Compiles and links shaders on a real OpenGL context, then checks how Shader looks up, sets and
// copies uniforms. The first two tests capture stderr before any compile and expect it empty at
// the end, so a shader that builds but logs something fails too. The later tests link small
// programs from the strings between them and make them current with Use before setting values.
// They read the values back with driver functions fetched by test::TestFunction, so Shader is not
// checked by its own bookkeeping.
TEST(ShaderGpu, EveryOpenGlSourceOfTheLibraryCompilesAndLinks) {
  test::CaptureStderr err;
  for (const EmbeddedFile& file : embedded::EmbeddedShaders()) {
    const std::string name(file.name);
    // Vulkan sources go through the SPIR-V compiler; includes are compiled as part of others.
    if (name.starts_with("vk_") || name.ends_with(".glsl")) continue;
    SCOPED_TRACE(name);
    // Cuts at the last dot: "a.frag" gives "a", and the vertex shader looked for below is then
    // "a.vert".
    const std::string stem = name.substr(0, name.rfind('.'));
    Shader shader;
    if (name.ends_with(".comp")) {
      EXPECT_TRUE(shader.LinkCompute(name));
    } else if (name.ends_with(".frag")) {
      // Linking, unlike compiling alone, also catches a mismatch between the outputs of one stage
      // and the inputs of the next. So the fragment shader gets the vertex shader of its own stem
      // if there is one, and the full-screen one otherwise.
      const std::string vertex = FindShaderSource(stem + ".vert") ? stem + ".vert" : "fullscreen.vert";
      EXPECT_TRUE(shader.Link(vertex, name));
    } else {
      // Whatever is left is compiled as a vertex shader without defines, which also covers those
      // that no fragment shader shares a stem with. OpenGL ignores deleting shader 0, so a failed
      // compile needs no branch here.
      const GLuint stage = Shader::CompileStage(GL_VERTEX_SHADER, name, {});
      EXPECT_NE(stage, 0u);
      gl::glDeleteShader(stage);
    }
  }
  EXPECT_EQ(err.Text(), "");
}

TEST(ShaderGpu, EveryVariantOfTheLitProgramsLinks) {
  test::CaptureStderr err;
  for (uint32_t omissions = 1; omissions < kLitOmissionCount; ++omissions) {
    SCOPED_TRACE(omissions);
    Shader shader;
    EXPECT_TRUE(OpaquePass::LinkVariant(shader, omissions));
  }
  EXPECT_EQ(err.Text(), "");
}

TEST(ShaderGpu, CompileAndLinkFailuresAreLoggedWithTheNames) {
  test::CaptureStderr err;
  // Defines land on the second line, where the compiler sees this one.
  EXPECT_EQ(Shader::CompileStage(GL_VERTEX_SHADER, "fullscreen.vert", "this is not GLSL;\n"), 0u);
  // Searches for the heading alone, because the driver's own message follows it and its wording
  // differs between drivers.
  EXPECT_NE(err.Text().find("[Quorvane] error Compiling fullscreen.vert:\n"), std::string::npos) << err.Text();

  Shader shader;
  // The vertex shader exists, so the failure comes from the fragment name. A failed link must
  // leave the program at 0.
  EXPECT_FALSE(shader.Link("fullscreen.vert", "nothing.frag"));
  EXPECT_NE(err.Text().find("[Quorvane] error Shader 'nothing.frag' is not embedded\n"), std::string::npos);
  EXPECT_EQ(shader.Program(), 0u);
}

// All three planes feed the position, if only by a factor of 1e-6, because the linker may drop a
// uniform that is not read. Its location would then be -1 and the comparisons of element locations
// would fail.
constexpr const char* kPlaneVertex = R"(#version 450 core
layout(location = 0) in vec3 aPosition;
uniform vec4 uPlanes[3];
uniform mat4 uTransform;
void main() { gl_Position = uTransform * vec4(aPosition, 1.0) + 1e-6 * (uPlanes[0] + uPlanes[1] + uPlanes[2]); }
)";
constexpr const char* kColorFragment = R"(#version 450 core
uniform vec4 uColor;
out vec4 oColor;
void main() { oColor = uColor; }
)";

TEST(ShaderGpu, LocationsAreCachedByTheNamesCharactersNotTheirAddress) {
  Shader shader(test::LinkProgram(kPlaneVertex, kColorFragment));
  shader.Use();
  // One buffer rewritten for each element, as a loop over "uPlanes[i]" does.
  std::string name;
  std::vector<GLint> locations;
  for (int i = 0; i < 3; ++i) {
    name = "uPlanes[" + std::to_string(i) + "]";
    locations.push_back(shader.Location(name));
    EXPECT_EQ(locations.back(), gl::glGetUniformLocation(shader.Program(), name.c_str())) << name;
  }
  // A cache keyed by the address of the characters could answer all three lookups with the
  // location of uPlanes[0], since the string reuses its buffer.
  EXPECT_NE(locations[0], locations[1]);
  EXPECT_NE(locations[1], locations[2]);

  // Counted after the array elements: if 3 names are cached here, the two lookups of uColor from
  // different addresses make it 4, and uMissing makes it 5.
  const size_t cached = shader.CachedLocations();
  const std::string sameCharacters = "uColor";
  EXPECT_EQ(shader.Location(sameCharacters), shader.Location("uColor"));
  EXPECT_EQ(shader.CachedLocations(), cached + 1);
  EXPECT_EQ(shader.Location("uMissing"), -1);
  EXPECT_EQ(shader.CachedLocations(), cached + 2) << "-1 is cached like any location";

  auto getUniformfv = test::TestFunction<PFNGLGETUNIFORMFVPROC>("glGetUniformfv");
  shader.Set("uColor", glm::vec4(0.25f, 0.5f, 0.75f, 1.0f));
  shader.Set("uMissing", 3.0f);  // no effect, no error
  float color[4] = {};
  // The components are exact in binary floating point, so they can be compared without a
  // tolerance.
  getUniformfv(shader.Program(), shader.Location("uColor"), color);
  EXPECT_EQ(glm::vec4(color[0], color[1], color[2], color[3]), glm::vec4(0.25f, 0.5f, 0.75f, 1.0f));
  EXPECT_EQ(test::TestFunction<PFNGLGETERRORPROC>("glGetError")(), static_cast<GLenum>(GL_NO_ERROR));
}

// A program and a variant of it that reads only some of its uniforms, in every kind the lit
// program has: the variant takes each value it reads, array elements one by one.
constexpr const char* kManyUniforms = R"(#version 450 core
uniform float uF;
uniform vec2 uV2;
uniform vec3 uArr[3];
uniform mat4 uM;
uniform int uI;
uniform ivec3 uIV;
uniform uint uU;
uniform bool uB;
layout(binding = 3) uniform sampler2D uTex;
out vec4 oColor;
void main() {
  vec4 sum = texture(uTex, uV2) + vec4(uArr[0] + uArr[1] + uArr[2], 1.0) + uM[3] + uM[0];
  sum.x += float(uIV.x + uIV.y + uIV.z) + float(uU) + (uB ? 1.0 : 0.0);
#ifndef VARIANT
  sum.y += uF + float(uI);
#endif
  oColor = sum;
}
)";

// Inserts the define and the extra lines after the first newline, because #version has to stay
// ahead of them. The source must therefore have its #version on the first line and end that line
// with a newline.
std::string VariantOf(const char* source, const std::string& extra) {
  std::string text = source;
  return text.insert(text.find('\n') + 1, "#define VARIANT\n" + extra);
}

TEST(ShaderGpu, AVariantTakesEveryUniformValueItReadsFromItsProgram) {
  auto getUniformfv = test::TestFunction<PFNGLGETUNIFORMFVPROC>("glGetUniformfv");
  auto getUniformiv = test::TestFunction<PFNGLGETUNIFORMIVPROC>("glGetUniformiv");
  auto getUniformuiv = test::TestFunction<PFNGLGETUNIFORMUIVPROC>("glGetUniformuiv");
  Shader program(test::LinkProgram(kPlaneVertex, kManyUniforms));
  program.Use();
  glm::mat4 matrix(0.0f);
  // Column i / 4, row i % 4: i = 6 puts 6.5 into matrix[1][2]. OpenGL returns matrices column by
  // column, so f[6] must be 6.5 below, and a transposed copy would fail.
  for (int i = 0; i < 16; ++i) matrix[i / 4][i % 4] = 0.5f + static_cast<float>(i);
  program.Set("uF", 9.0f);
  program.Set("uV2", glm::vec2(0.25f, -0.5f));
  for (int i = 0; i < 3; ++i) program.Set("uArr[" + std::to_string(i) + "]", glm::vec3(1.0f + i, -2.0f * i, 0.125f));
  program.Set("uM", matrix);
  program.Set("uI", 7);
  program.Set("uIV", glm::ivec3(-3, 4, 5));
  // Above 2147483647, the largest signed 32-bit value, so it has to be read back with the unsigned
  // query.
  program.Set("uU", 4000000000u);
  program.Set("uB", 1);
  // Differs from the binding = 3 in the shader, so a 6 in the variant can only come from the copy
  // and not from the layout default.
  program.Set("uTex", 6);

  Shader variant(test::LinkProgram(kPlaneVertex, VariantOf(kManyUniforms, "").c_str()));
  variant.Use();
  EXPECT_EQ(variant.Location("uF"), -1) << "the variant does not read it";
  ASSERT_TRUE(variant.TakeUniformsFrom(program));
  ASSERT_TRUE(variant.TakeUniformsFrom(program)) << "the planned copy again";
  float f[16] = {};
  getUniformfv(variant.Program(), variant.Location("uV2"), f);
  EXPECT_EQ(glm::vec2(f[0], f[1]), glm::vec2(0.25f, -0.5f));
  // glGetUniformfv returns a single array element per call, so each one is looked up by its own
  // name.
  for (int i = 0; i < 3; ++i) {
    getUniformfv(variant.Program(), variant.Location("uArr[" + std::to_string(i) + "]"), f);
    EXPECT_EQ(glm::vec3(f[0], f[1], f[2]), glm::vec3(1.0f + i, -2.0f * i, 0.125f)) << i;
  }
  getUniformfv(variant.Program(), variant.Location("uM"), f);
  for (int i = 0; i < 16; ++i) EXPECT_EQ(f[i], 0.5f + static_cast<float>(i)) << i;
  int n[3] = {};
  getUniformiv(variant.Program(), variant.Location("uIV"), n);
  EXPECT_EQ(glm::ivec3(n[0], n[1], n[2]), glm::ivec3(-3, 4, 5));
  getUniformiv(variant.Program(), variant.Location("uB"), n);
  EXPECT_EQ(n[0], 1);
  getUniformiv(variant.Program(), variant.Location("uTex"), n);
  EXPECT_EQ(n[0], 6);
  unsigned u = 0;
  getUniformuiv(variant.Program(), variant.Location("uU"), &u);
  EXPECT_EQ(u, 4000000000u);

  // A variant reading a uniform its program lacks, or one of a kind not handled, takes nothing.
  struct Refusal {
    const char* name;
    // GLSL lines placed after the VARIANT define: one more uniform, and EXTRA as an expression
    // that reads it.
    const char* extra;
    const char* log;
  };
  const Refusal refusals[] = {
      {"not in the program", "uniform float uOnlyHere;\n#define EXTRA uOnlyHere\n",
       "[Quorvane] warn  Uniform 'uOnlyHere' is not in the program a variant stands in for\n"},
      {"a kind not handled", "uniform mat3 uTurn;\n#define EXTRA uTurn[1].x\n",
       "[Quorvane] warn  Uniform 'uTurn' has a type (0x8b5b) no program variant takes over\n"},
  };
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.name);
    std::string text = VariantOf(kManyUniforms, r.extra);
    // 13 is the length of "oColor = sum;". EXTRA has to reach the output, or the linker could drop
    // the new uniform and there would be nothing to refuse.
    text.replace(text.find("oColor = sum;"), 13, "oColor = sum + EXTRA;");
    Shader refused(test::LinkProgram(kPlaneVertex, text.c_str()));
    refused.Use();
    // Starts after linking, so the exact comparison below sees just what the two refused calls
    // log.
    test::CaptureStderr err;
    EXPECT_FALSE(refused.TakeUniformsFrom(program));
    EXPECT_FALSE(refused.TakeUniformsFrom(program));
    EXPECT_EQ(err.Text(), r.log) << "logged once";
    // Uniforms of a newly linked program start at zero. The source program holds (-3, 4, 5) here,
    // so a copy that began before the refusal would show.
    getUniformiv(refused.Program(), refused.Location("uIV"), n);
    EXPECT_EQ(glm::ivec3(n[0], n[1], n[2]), glm::ivec3(0)) << "nothing set";
  }
  EXPECT_EQ(test::TestFunction<PFNGLGETERRORPROC>("glGetError")(), static_cast<GLenum>(GL_NO_ERROR));
}

}  // namespace
}  // namespace qv
