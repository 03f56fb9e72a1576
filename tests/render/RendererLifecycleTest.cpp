// What the renderer answers without a GPU (Init never ran): its report and level resets.
#include <gtest/gtest.h>

#include "render/Renderer.h"

namespace qv {
namespace {

TEST(RendererLifecycle, BeforeInitTheReportIsNeutralAndResetsMakeNoGlCall) {
  Renderer renderer;
  EXPECT_EQ(renderer.Report().exposure, 1.0f);                                       // no auto exposure
  EXPECT_EQ(AmbientAt(renderer.Report().sky, {0.0f, 1.0f, 0.0f}), glm::vec3(0.0f));  // no sky yet
  EXPECT_EQ(renderer.Report().stats.draws, 0u);
  EXPECT_EQ(renderer.InternalSize(), glm::ivec2(0, 0));

  // Level resets and a frame before Init make no GL call.
  renderer.StartLevel();
  renderer.StartLevel();
  renderer.ResetMeshCaches();
  EXPECT_EQ(renderer.FrameCounter(), 0u);
}

}  // namespace
}  // namespace qv
