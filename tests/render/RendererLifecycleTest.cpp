// What the renderer answers without a GPU (the Vulkan renderer draws, or Init never ran):
// exposure, ambient light and statistics through the overrides and redirects.
#include <gtest/gtest.h>

#include "render/Renderer.h"

namespace qv {
namespace {

TEST(RendererLifecycle, ExposureAmbientAndStatisticsFollowTheOverrides) {
  Renderer renderer;
  EXPECT_EQ(renderer.Exposure(), 1.0f);  // no auto exposure
  EXPECT_EQ(renderer.AmbientAt({0.0f, 1.0f, 0.0f}), glm::vec3(0.0f));  // no sky yet
  EXPECT_EQ(renderer.InternalSize(), glm::ivec2(0, 0));

  renderer.exposureOverride = [] { return 0.25f; };
  renderer.ambientOverride = [](glm::vec3 d) { return d * 2.0f; };
  RenderStats vulkanStats;
  vulkanStats.draws = 7;
  renderer.statsRedirect = &vulkanStats;
  EXPECT_EQ(renderer.Exposure(), 0.25f);
  EXPECT_EQ(renderer.AmbientAt({0.0f, 0.5f, 0.0f}), glm::vec3(0.0f, 1.0f, 0.0f));
  EXPECT_EQ(renderer.Stats().draws, 7u);

  // Level resets before Init make no GL call.
  renderer.ResetLevel();
  renderer.ResetLevel();
  renderer.ResetMeshCaches();
}

}  // namespace
}  // namespace qv
