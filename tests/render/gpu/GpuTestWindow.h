#pragma once
// One visible 128 x 128 OpenGL window for the whole test program: the mesh pool and every GL
// object outlive a single test, so the context must too.
#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>

#include <gtest/gtest.h>

#include <initializer_list>

#include "app/Window.h"
#include "render/Gl.h"

namespace qv::test {

inline constexpr int kGpuTestSize = 128;

class GpuTestWindow : public ::testing::Environment {
 public:
  void SetUp() override {
    ASSERT_TRUE(window_.Create(kGpuTestSize, kGpuTestSize, "Quorvane render test", false, true, false, true));
  }
  void TearDown() override { window_.Destroy(); }

 private:
  Window window_;
};

/// Entry points the runtime itself never needs, for checks only.
template <typename F>
F TestFunction(const char* name) {
  return reinterpret_cast<F>(glfwGetProcAddress(name));
}

/// Compiles one stage from GLSL text, or fails the test.
inline GLuint CompileTestStage(GLenum type, const char* text) {
  const GLuint shader = gl::glCreateShader(type);
  gl::glShaderSource(shader, 1, &text, nullptr);
  gl::glCompileShader(shader);
  GLint ok = 0;
  gl::glGetShaderiv(shader, GL_COMPILE_STATUS, &ok);
  char log[1024] = {};
  gl::glGetShaderInfoLog(shader, sizeof(log), nullptr, log);
  EXPECT_EQ(ok, GL_TRUE) << log;
  return shader;
}

/// Links the stages into a program and deletes them, or fails the test.
inline GLuint LinkTestStages(std::initializer_list<GLuint> stages) {
  const GLuint program = gl::glCreateProgram();
  for (GLuint stage : stages) gl::glAttachShader(program, stage);
  gl::glLinkProgram(program);
  for (GLuint stage : stages) gl::glDeleteShader(stage);
  GLint ok = 0;
  gl::glGetProgramiv(program, GL_LINK_STATUS, &ok);
  EXPECT_EQ(ok, GL_TRUE);
  return program;
}

/// Compiles and links a program from GLSL text, or fails the test.
inline GLuint LinkProgram(const char* vertex, const char* fragment) {
  return LinkTestStages({CompileTestStage(GL_VERTEX_SHADER, vertex), CompileTestStage(GL_FRAGMENT_SHADER, fragment)});
}

/// A compute program from GLSL text, or fails the test.
inline GLuint LinkComputeProgram(const char* compute) {
  return LinkTestStages({CompileTestStage(GL_COMPUTE_SHADER, compute)});
}

}  // namespace qv::test
