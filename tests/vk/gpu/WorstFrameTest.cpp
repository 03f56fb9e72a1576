// The busiest frame the renderer records: every effect, auto exposure, six bloom levels, a
// mirror and lamp tiles, at an output large enough for six levels. Every full-screen pass gets
// its descriptor set from the frame's pool (64 sets, 256 samplers) and runs; nothing is bound
// with a null set, and the validation layer stays quiet.
#include <gtest/gtest.h>

#include <memory>

#include "render/core/Material.h"
#include "render/core/Mesh.h"
#include "scene/Camera.h"
#include "scene/Scene.h"
#include "tests/vk/gpu/VkTestSupport.h"
#include "vk/FrameRules.h"
#include "vk/VkRenderer.h"

namespace qv {
namespace {

class WorstFrame : public test::VulkanRendererTest {
 public:
  static void SetUpTestSuite() {
    StartContext(1024, 576);
    renderer_ = std::make_unique<VkRenderer>();
    initialised_ = ctx_ && ctx_->device && renderer_->Init(*ctx_);
  }
};

TEST_F(WorstFrame, EveryEffectAndSixBloomLevelsStayWithinTheFramePool) {
  ASSERT_EQ(vk::BloomLevels({ctx_->extent.width, ctx_->extent.height}).size(), 6u);
  renderer_->StartLevel();
  renderer_->settings = {};  // every switch on by default
  Scene scene;
  Box(scene, "Floor", {0, -0.1f, 0}, Mesh::MakeBox(glm::vec3(10.0f, 0.1f, 10.0f), 1.0f));
  Box(scene, "Crate", {0, 0.5f, -4}, Mesh::MakeBox(glm::vec3(0.5f), 1.0f));
  const Entity mirror = Box(scene, "Mirror", {0, 1.5f, -6}, Mesh::MakeBox(glm::vec3(1.0f, 1.0f, 0.01f), 1.0f),
                            std::make_shared<Material>());
  scene.registry.Emplace<Mirror>(mirror);
  AddLight(scene, LightKind::Sun, glm::vec3(1.0f), 3.0f);
  AddLight(scene, LightKind::Point, {1.0f, 0.5f, 0.2f}, 30.0f, {1.0f, 2.0f, -3.0f});
  AddLight(scene, LightKind::Spot, {0.2f, 0.5f, 1.0f}, 30.0f, {-1.0f, 2.0f, -3.0f});
  scene.settings.autoExposure = true;
  scene.settings.bloom = 0.6f;
  scene.settings.volumetricFog = true;
  scene.settings.fogDensity = 0.02f;
  scene.settings.depthOfField = true;
  Camera camera;
  camera.position = {0, 1.5f, 2};
  for (int frame = 0; frame < 3; ++frame) {
    Frame(scene, camera);
    // AO 2, reflections 3, fog 2, TAA 1, motion blur 1, focus, blur and composite 3, exposure
    // 3, bloom 6 down and 5 up.
    EXPECT_EQ(renderer_->Counts().postPasses, 26u) << "frame " << frame;
    EXPECT_GT(renderer_->Counts().mirrorItems, 0u);
    EXPECT_EQ(renderer_->Report().stats.shadow_faces, 7u);
  }
}

}  // namespace
}  // namespace qv
