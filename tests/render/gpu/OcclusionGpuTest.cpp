// Occlusion culling in a real frame: boxes behind a wall are left out of the camera's draws, the
// picture is the one drawn without culling, and the switch turns it off.
#include <gtest/gtest.h>

#include <vector>

#include "render/core/Material.h"
#include "render/core/Mesh.h"
#include "scene/Camera.h"
#include "scene/Scene.h"
#include "tests/render/gpu/GpuTestWindow.h"
#include "tests/render/gpu/RendererKinds.h"

namespace qv {
namespace {

constexpr glm::ivec2 kOutput{160, 90};

// A wall 4 m ahead of the camera, 10 boxes behind it and 2 beside it, with a sun.
void BuildWallScene(Scene& scene) {
  auto wallMesh = Mesh::MakeBox({3.0f, 2.0f, 0.1f}, 1.0f);
  auto box = Mesh::MakeBox(glm::vec3(0.4f), 1.0f);
  auto grey = std::make_shared<Material>();
  auto red = std::make_shared<Material>();
  red->baseColor = {0.8f, 0.1f, 0.1f, 1.0f};
  const auto add = [&](glm::vec3 at, const std::shared_ptr<Mesh>& mesh, const std::shared_ptr<Material>& material) {
    const Entity e = scene.CreateEntity("item", Transform{at});
    MeshRenderer renderer;
    renderer.parts.push_back({mesh, material});
    scene.registry.Emplace<MeshRenderer>(e, std::move(renderer));
  };
  add({0, 1.7f, 1}, wallMesh, grey);
  for (int i = 0; i < 10; ++i) add({float(i % 5) - 2.0f, 1.2f + float(i / 5), -6.0f - float(i)}, box, red);
  add({-14, 1.7f, -8}, box, red);
  add({14, 1.7f, -8}, box, red);
  Transform sunTransform;
  sunTransform.rotation = glm::angleAxis(glm::radians(-50.0f), glm::vec3(1.0f, 0.0f, 0.0f));
  Light light;
  light.type = LightKind::Sun;
  light.intensity = 3.0f;
  scene.registry.Emplace<Light>(scene.CreateEntity("sun", sunTransform), light);
  scene.UpdateWorldTransforms();
}

class OcclusionImage : public ::testing::TestWithParam<test::RendererKind> {};

TEST_P(OcclusionImage, BoxesBehindAWallAreCulledAndThePictureStaysTheSame) {
  Scene scene;
  BuildWallScene(scene);
  Camera camera;  // at (0, 1.7, 5) looking along -Z
  auto renderer = test::MakeTestRenderer(GetParam());
  ASSERT_TRUE(renderer->Init());
  renderer->Settings().aa = AntiAliasing::Off;

  renderer->Settings().occlusion = true;
  renderer->Render(scene, camera, kOutput);
  const RenderStats culled = renderer->Report().stats;
  const std::vector<unsigned char> withCulling = renderer->ReadOutput(kOutput);
  EXPECT_EQ(culled.occluders, 1u);
  EXPECT_EQ(culled.occluded, 10u);
  EXPECT_GE(culled.occlusion_ms, 0.0f);

  renderer->Settings().occlusion = false;
  renderer->Render(scene, camera, kOutput);
  const RenderStats plain = renderer->Report().stats;
  EXPECT_EQ(plain.occluders, 0u);
  EXPECT_EQ(plain.occluded, 0u);
  EXPECT_EQ(plain.culled, culled.culled);
  EXPECT_TRUE(renderer->ReadOutput(kOutput) == withCulling) << "culling changed the picture";
  renderer->Shutdown();
}

INSTANTIATE_TEST_SUITE_P(Renderers, OcclusionImage, ::testing::ValuesIn(test::kRendererKinds), test::RendererKindName);

}  // namespace
}  // namespace qv
