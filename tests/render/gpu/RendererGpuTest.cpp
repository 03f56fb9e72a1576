// The OpenGL renderer on a real context: programs and targets, the frame's draws and timer, and
// a frame that renders the same twice.
#include <gtest/gtest.h>

#include <vector>

#include "app/Camera.h"
#include "render/Material.h"
#include "render/Mesh.h"
#include "scene/Scene.h"
#include "tests/render/RendererTestAccess.h"
#include "tests/render/gpu/GpuTestWindow.h"
#include "tests/support/CaptureStderr.h"

namespace qv {
namespace {

using Access = RendererTestAccess;

constexpr glm::ivec2 kOutput{64, 48};

// Two materials over five boxes and a sun.
void BuildScene(Scene& scene) {
  auto box = Mesh::MakeBox(glm::vec3(0.5f), 1.0f);
  auto red = std::make_shared<Material>();
  red->baseColor = {0.8f, 0.1f, 0.1f, 1.0f};
  auto grey = std::make_shared<Material>();
  grey->roughness = 0.9f;
  for (int i = 0; i < 5; ++i) {
    const Entity e = scene.CreateEntity("box", Transform{{i * 1.2f - 2.4f, 0.0f, 0.0f}});
    MeshRenderer renderer;
    renderer.parts.push_back({box, i % 2 ? red : grey});
    scene.registry.Emplace<MeshRenderer>(e, std::move(renderer));
  }
  Transform sunTransform;
  sunTransform.rotation = glm::angleAxis(glm::radians(-50.0f), glm::vec3(1.0f, 0.0f, 0.0f));
  const Entity sun = scene.CreateEntity("sun", sunTransform);
  Light light;
  light.type = Light::kSun;
  light.intensity = 3.0f;
  scene.registry.Emplace<Light>(sun, light);
  scene.UpdateWorldTransforms();
}

std::vector<unsigned char> ReadOutput() {
  std::vector<unsigned char> pixels(static_cast<size_t>(kOutput.x) * kOutput.y * 4);
  gl::glBindFramebuffer(GL_FRAMEBUFFER, 0);
  gl::glPixelStorei(GL_PACK_ALIGNMENT, 1);
  gl::glReadPixels(0, 0, kOutput.x, kOutput.y, GL_RGBA, GL_UNSIGNED_BYTE, pixels.data());
  return pixels;
}

TEST(RendererGpu, InitBuildsCompleteTargetsAtEverySize) {
  test::CaptureStderr err;
  Renderer renderer;
  ASSERT_TRUE(renderer.Init());
  renderer.EnsureTargets({320, 180}, {320, 180});
  EXPECT_EQ(Access::BloomLevels(renderer), 4u);  // 160x90, 80x45, 40x22, 20x11; 10x5 stops
  renderer.EnsureTargets({1, 1}, {1, 1});
  EXPECT_EQ(renderer.InternalSize(), glm::ivec2(1, 1));
  EXPECT_EQ(Access::BloomLevels(renderer), 0u);

  // The anti-aliasing mode alone rebuilds the targets.
  renderer.settings.aa = 1;
  renderer.EnsureTargets({1, 1}, {1, 1});
  EXPECT_NE(Access::MsaaFramebuffer(renderer), 0u);
  EXPECT_EQ(Access::SceneFramebuffer(renderer), 0u);
  renderer.Shutdown();
  EXPECT_EQ(renderer.InternalSize(), glm::ivec2(0, 0));
  EXPECT_EQ(err.Text().find("incomplete"), std::string::npos) << err.Text();
  EXPECT_EQ(err.Text().find("error"), std::string::npos) << err.Text();
}

TEST(RendererGpu, TheSameFrameRendersTheSameAndDrawsOncePerMaterial) {
  Scene scene;
  BuildScene(scene);
  Camera camera;
  camera.position = {0.0f, 1.5f, 5.0f};
  camera.pitch = -15.0f;

  Renderer first;
  ASSERT_TRUE(first.Init());
  first.Render(scene, camera, kOutput, 1.0f / 60.0f);
  const std::vector<unsigned char> a = ReadOutput();
  // Instanced: one multi-draw per material, the two runs of three and two boxes.
  EXPECT_EQ(first.Stats().draws, 2u);
  EXPECT_EQ(first.Stats().instanced, 5u);
  EXPECT_EQ(first.Stats().lights, 1u);
  EXPECT_EQ(first.Stats().render_width, kOutput.x);
  first.Shutdown();

  // A second renderer whose shadow resolution differs resets its level caches on its first
  // frame, before gathering: the frame must not lose its draws.
  Renderer second;
  second.settings.shadow_resolution = 1024;
  ASSERT_TRUE(second.Init());
  second.settings.shadow_resolution = 512;
  second.Render(scene, camera, kOutput, 1.0f / 60.0f);
  const std::vector<unsigned char> b = ReadOutput();
  EXPECT_EQ(second.Stats().draws, 2u);
  EXPECT_TRUE(a == b) << "two renders of the same frame differ";

  // The middle box is not the sky.
  const size_t centre = (static_cast<size_t>(kOutput.y / 2) * kOutput.x + kOutput.x / 2) * 4;
  const size_t corner = (static_cast<size_t>(kOutput.y - 1) * kOutput.x) * 4;
  EXPECT_NE(std::vector<unsigned char>(a.begin() + centre, a.begin() + centre + 3),
            std::vector<unsigned char>(a.begin() + corner, a.begin() + corner + 3));

  // The pass timer reports its sections in the order they were first seen.
  for (int i = 0; i < 12 && second.PassTimes().size() < 2; ++i) second.Render(scene, camera, kOutput, 0.0f);
  ASSERT_GE(second.PassTimes().size(), 2u);
  EXPECT_EQ(second.PassTimes()[0].label, "sky + opaque");
  EXPECT_EQ(second.PassTimes()[1].label, "tonemap");
  second.Shutdown();
}

TEST(RendererGpu, ASkinnedMeshIsDrawnWhereItsJointsPutIt) {
  Scene scene;
  // A box whose own transform is far out of view; its one joint stands in front of the camera.
  std::vector<Vertex> vertices = Mesh::MakeBox(glm::vec3(0.5f), 1.0f)->Vertices();
  std::vector<uint32_t> indices = Mesh::MakeBox(glm::vec3(0.5f), 1.0f)->Indices();
  for (Vertex& v : vertices) {
    v.joints = {0.0f, 0.0f, 0.0f, 0.0f};
    v.weights = {1.0f, 0.0f, 0.0f, 0.0f};
  }
  auto mesh = std::make_shared<Mesh>(std::move(vertices), std::move(indices));
  const Entity joint = scene.CreateEntity("joint", Transform{{0.0f, 0.0f, 0.0f}});
  const Entity body = scene.CreateEntity("body", Transform{{500.0f, 0.0f, 0.0f}});
  MeshRenderer renderer;
  renderer.parts.push_back({mesh, nullptr});
  scene.registry.Emplace<MeshRenderer>(body, std::move(renderer));
  Skin skin;
  skin.joints = {joint};
  skin.inverseBindMatrices = {glm::mat4(1.0f)};
  scene.registry.Emplace<Skin>(body, skin);
  scene.UpdateWorldTransforms();

  Camera camera;
  camera.position = {0.0f, 0.0f, 3.0f};
  Renderer r;
  ASSERT_TRUE(r.Init());
  r.settings.aa = 0;
  Scene empty;
  r.Render(empty, camera, kOutput, 0.0f);
  const std::vector<unsigned char> sky = ReadOutput();
  r.Render(scene, camera, kOutput, 0.0f);
  const std::vector<unsigned char> drawn = ReadOutput();
  EXPECT_EQ(r.Stats().draws, 1u);  // drawn on its own, never instanced
  EXPECT_EQ(r.Stats().culled, 0u);  // a skinned item has no box to cull
  const size_t centre = (static_cast<size_t>(kOutput.y / 2) * kOutput.x + kOutput.x / 2) * 4;
  EXPECT_NE(std::vector<unsigned char>(drawn.begin() + centre, drawn.begin() + centre + 3),
            std::vector<unsigned char>(sky.begin() + centre, sky.begin() + centre + 3));
  r.Shutdown();
}

TEST(RendererGpu, AZeroSizedOutputDrawsNothing) {
  Scene scene;
  BuildScene(scene);
  Renderer renderer;
  ASSERT_TRUE(renderer.Init());
  renderer.Render(scene, Camera{}, {0, 10}, 0.0f);
  EXPECT_EQ(renderer.Stats().draws, 0u);
  EXPECT_EQ(renderer.FrameCounter(), 0u);
  renderer.Shutdown();
}

}  // namespace
}  // namespace qv
