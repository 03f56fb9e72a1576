// The renderers on a real context: the OpenGL renderer's targets, and for every renderer kind the
// frame's draws, report and picture, and a frame that renders the same twice.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "scene/Camera.h"
#include "render/core/Material.h"
#include "render/core/Mesh.h"
#include "scene/Scene.h"
#include "tests/render/gpu/GpuTestWindow.h"
#include "tests/render/gpu/RendererKinds.h"
#include "tests/support/CaptureStderr.h"

namespace qv {
namespace {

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
  light.type = LightKind::Sun;
  light.intensity = 3.0f;
  scene.registry.Emplace<Light>(sun, light);
  scene.UpdateWorldTransforms();
}

// The RGB bytes of one pixel of an output picture.
std::vector<unsigned char> Pixel(const std::vector<unsigned char>& picture, int x, int y) {
  const size_t at = (static_cast<size_t>(y) * kOutput.x + x) * 3;
  return std::vector<unsigned char>(picture.begin() + at, picture.begin() + at + 3);
}

class RendererImage : public ::testing::TestWithParam<test::RendererKind> {
 protected:
  std::unique_ptr<test::TestRenderer> Make() const { return test::MakeTestRenderer(GetParam()); }
};

TEST(RendererGpu, InitBuildsCompleteTargetsAtEverySize) {
  test::CaptureStderr err;
  Renderer renderer;
  ASSERT_TRUE(renderer.Init());
  renderer.EnsureTargets({320, 180}, {320, 180});
  EXPECT_NE(renderer.TargetsForTests().SceneFramebufferName(), 0u);
  renderer.EnsureTargets({1, 1}, {1, 1});
  EXPECT_EQ(renderer.InternalSize(), glm::ivec2(1, 1));

  // The anti-aliasing mode alone rebuilds the targets.
  renderer.settings.aa = AntiAliasing::Msaa;
  renderer.EnsureTargets({1, 1}, {1, 1});
  EXPECT_NE(renderer.TargetsForTests().MsaaFramebufferName(), 0u);
  EXPECT_EQ(renderer.TargetsForTests().SceneFramebufferName(), 0u);
  renderer.Shutdown();
  EXPECT_EQ(renderer.InternalSize(), glm::ivec2(0, 0));
  EXPECT_EQ(err.Text().find("incomplete"), std::string::npos) << err.Text();
  EXPECT_EQ(err.Text().find("error"), std::string::npos) << err.Text();
}

TEST_P(RendererImage, TheSameFrameRendersTheSameAndDrawsOncePerMaterial) {
  Scene scene;
  BuildScene(scene);
  Camera camera;
  camera.position = {0.0f, 1.5f, 5.0f};
  camera.pitch = -15.0f;

  auto first = Make();
  ASSERT_TRUE(first->Init());
  first->Settings().sun_shadows = false;  // the opaque pass's draws alone
  first->Settings().ssao = false;
  first->Render(scene, camera, kOutput);
  const std::vector<unsigned char> a = first->ReadOutput(kOutput);
  // Instanced: one multi-draw per material, the two runs of three and two boxes.
  const RenderStats& stats = first->Report().stats;
  EXPECT_EQ(stats.draws, 2u);
  EXPECT_EQ(stats.instanced, 5u);
  EXPECT_EQ(stats.lights, 1u);
  EXPECT_EQ(stats.render_width, kOutput.x);
  // The sky lights from above: the report's ambient light is not black.
  EXPECT_GT(AmbientAt(first->Report().sky, {0.0f, 1.0f, 0.0f}).g, 0.0f);
  EXPECT_EQ(first->Report().exposure, 1.0f);
  first->Shutdown();

  // A second renderer whose shadow resolution differs resets its level caches on its first
  // frame, before gathering: the frame must not lose its draws.
  auto second = Make();
  second->Settings().shadow_resolution = 1024;
  ASSERT_TRUE(second->Init());
  second->Settings().shadow_resolution = 512;
  second->Settings().sun_shadows = false;
  second->Settings().ssao = false;
  second->Render(scene, camera, kOutput);
  const std::vector<unsigned char> b = second->ReadOutput(kOutput);
  EXPECT_EQ(second->Report().stats.draws, 2u);
  EXPECT_TRUE(a == b) << "two renders of the same frame differ";

  // The middle box is not the sky.
  EXPECT_NE(Pixel(a, kOutput.x / 2, kOutput.y / 2), Pixel(a, 0, kOutput.y - 1));

  // The pass timer reports its sections in frame order.
  for (int i = 0; i < 12 && second->Report().passTimes.size() < 10; ++i) second->Render(scene, camera, kOutput);
  std::vector<std::string> labels;
  for (const GpuPassTime& time : second->Report().passTimes) labels.push_back(time.label);
  EXPECT_EQ(labels, (std::vector<std::string>{"light clusters", "shadows", "depth pre-pass + AO", "sky + opaque",
                                              "transparent + particles", "reflections", "TAA", "motion blur + DOF",
                                              "exposure + bloom", "tonemap"}));
  second->Shutdown();
}

TEST_P(RendererImage, ASkinnedMeshIsDrawnWhereItsJointsPutIt) {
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
  auto r = Make();
  ASSERT_TRUE(r->Init());
  r->Settings().aa = AntiAliasing::Off;
  r->Settings().ssao = false;  // the opaque pass's draw alone
  Scene empty;
  r->Render(empty, camera, kOutput);
  const std::vector<unsigned char> sky = r->ReadOutput(kOutput);
  r->Render(scene, camera, kOutput);
  const std::vector<unsigned char> drawn = r->ReadOutput(kOutput);
  EXPECT_EQ(r->Report().stats.draws, 1u);   // drawn on its own, never instanced
  EXPECT_EQ(r->Report().stats.culled, 0u);  // a skinned item has no box to cull
  EXPECT_NE(Pixel(drawn, kOutput.x / 2, kOutput.y / 2), Pixel(sky, kOutput.x / 2, kOutput.y / 2));
  r->Shutdown();
}

TEST_P(RendererImage, AZeroSizedOutputDrawsNothing) {
  Scene scene;
  BuildScene(scene);
  auto renderer = Make();
  ASSERT_TRUE(renderer->Init());
  renderer->Render(scene, Camera{}, {0, 10});
  EXPECT_EQ(renderer->Report().stats.draws, 0u);
  EXPECT_EQ(renderer->FrameCounter(), 0u);
  renderer->Shutdown();
}

INSTANTIATE_TEST_SUITE_P(Renderers, RendererImage, ::testing::ValuesIn(test::kRendererKinds), test::RendererKindName);

}  // namespace
}  // namespace qv
