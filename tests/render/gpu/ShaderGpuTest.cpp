// Every OpenGL shader of the embedded library compiles and links; the location cache and setters
// work on a real program.
#include <gtest/gtest.h>

#include <string>

#include "render/Shader.h"
#include "shaders/EmbeddedShaders.h"
#include "tests/render/gpu/GpuTestWindow.h"
#include "tests/support/CaptureStderr.h"

namespace qv {
namespace {

TEST(ShaderGpu, EveryOpenGlSourceOfTheLibraryCompilesAndLinks) {
  test::CaptureStderr err;
  for (const EmbeddedFile& file : embedded::EmbeddedShaders()) {
    const std::string name(file.name);
    // Vulkan sources go through the SPIR-V compiler; includes are compiled as part of others.
    if (name.starts_with("vk_") || name.ends_with(".glsl")) continue;
    SCOPED_TRACE(name);
    const std::string stem = name.substr(0, name.rfind('.'));
    Shader shader;
    if (name.ends_with(".comp")) {
      EXPECT_TRUE(shader.LinkCompute(name));
    } else if (name.ends_with(".frag")) {
      const std::string vertex = FindShaderSource(stem + ".vert") ? stem + ".vert" : "fullscreen.vert";
      EXPECT_TRUE(shader.Link(vertex, name));
    } else {
      const GLuint stage = Shader::CompileStage(GL_VERTEX_SHADER, name, {});
      EXPECT_NE(stage, 0u);
      gl::glDeleteShader(stage);
    }
  }
  EXPECT_EQ(err.Text(), "");
}

TEST(ShaderGpu, CompileAndLinkFailuresAreLoggedWithTheNames) {
  test::CaptureStderr err;
  // Defines land on the second line, where the compiler sees this one.
  EXPECT_EQ(Shader::CompileStage(GL_VERTEX_SHADER, "fullscreen.vert", "this is not GLSL;\n"), 0u);
  EXPECT_NE(err.Text().find("[Quorvane] error Compiling fullscreen.vert:\n"), std::string::npos) << err.Text();

  Shader shader;
  EXPECT_FALSE(shader.Link("fullscreen.vert", "nothing.frag"));
  EXPECT_NE(err.Text().find("[Quorvane] error Shader 'nothing.frag' is not embedded\n"), std::string::npos);
  EXPECT_EQ(shader.Program(), 0u);
}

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
  EXPECT_NE(locations[0], locations[1]);
  EXPECT_NE(locations[1], locations[2]);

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
  getUniformfv(shader.Program(), shader.Location("uColor"), color);
  EXPECT_EQ(glm::vec4(color[0], color[1], color[2], color[3]), glm::vec4(0.25f, 0.5f, 0.75f, 1.0f));
  EXPECT_EQ(test::TestFunction<PFNGLGETERRORPROC>("glGetError")(), static_cast<GLenum>(GL_NO_ERROR));
}

}  // namespace
}  // namespace qv
