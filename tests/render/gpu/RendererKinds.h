#pragma once
// The renderers the image tests run against, behind the few calls those tests make. A renderer
// joins every image test by adding its kind to `kRendererKinds` and a case to MakeTestRenderer.
#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <string>
#include <vector>

#include <glm/vec2.hpp>

#include "render/Renderer.h"

namespace qv::test {

enum class RendererKind { kOpenGl };

inline constexpr std::array kRendererKinds = {RendererKind::kOpenGl};

inline std::string RendererKindName(const ::testing::TestParamInfo<RendererKind>& info) {
  switch (info.param) {
    case RendererKind::kOpenGl: return "OpenGl";
  }
  return "Unknown";
}

class TestRenderer {
 public:
  virtual ~TestRenderer() = default;
  virtual bool Init() = 0;
  virtual void Render(Scene& scene, const Camera& camera, glm::ivec2 output) = 0;
  /// The picture of the last frame: RGB bytes, rows bottom-up.
  virtual std::vector<unsigned char> ReadOutput(glm::ivec2 size) = 0;
  virtual const FrameReport& Report() const = 0;
  virtual uint64_t FrameCounter() const = 0;
  virtual RenderSettings& Settings() = 0;
  virtual void Shutdown() = 0;
};

class OpenGlTestRenderer : public TestRenderer {
 public:
  bool Init() override { return renderer_.Init(); }
  void Render(Scene& scene, const Camera& camera, glm::ivec2 output) override {
    renderer_.Render(scene, camera, output, 1.0f / 60.0f);
  }
  std::vector<unsigned char> ReadOutput(glm::ivec2 size) override { return renderer_.ReadOutputPixels(size); }
  const FrameReport& Report() const override { return renderer_.Report(); }
  uint64_t FrameCounter() const override { return renderer_.FrameCounter(); }
  RenderSettings& Settings() override { return renderer_.settings; }
  void Shutdown() override { renderer_.Shutdown(); }

 private:
  Renderer renderer_;
};

inline std::unique_ptr<TestRenderer> MakeTestRenderer(RendererKind kind) {
  switch (kind) {
    case RendererKind::kOpenGl: return std::make_unique<OpenGlTestRenderer>();
  }
  return nullptr;
}

}  // namespace qv::test
