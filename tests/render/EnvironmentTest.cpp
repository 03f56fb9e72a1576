// The sky's harmonics: irradiance / pi of a uniform sky equals its radiance in every direction,
// and the gradient sky lights up-facing surfaces with the zenith and down-facing ones with the
// ground.
#include <gtest/gtest.h>

#include <vector>

#include "render/Environment.h"
#include "render/frame/ShadingMath.h"
#include "scene/WorldSettings.h"

namespace qv {
namespace {

TEST(Environment, AUniformSkyGivesItsRadianceInEveryDirection) {
  const int w = 64, h = 32;
  std::vector<float> image(static_cast<size_t>(w) * h * 3);
  for (size_t i = 0; i < image.size(); i += 3) {
    image[i] = 2.0f;
    image[i + 1] = 1.0f;
    image[i + 2] = 100.0f;  // above the 64 clamp
  }
  float sh[27];
  Environment::ProjectSH(image.data(), w, h, sh);
  for (glm::vec3 n : {glm::vec3(0, 1, 0), glm::vec3(0, -1, 0), glm::vec3(1, 0, 0), glm::vec3(0, 0, -1)}) {
    const glm::vec3 e = EvaluateSh(sh, n);
    EXPECT_NEAR(e.r, 2.0f, 0.02f);
    EXPECT_NEAR(e.g, 1.0f, 0.01f);
    EXPECT_NEAR(e.b, 64.0f, 0.6f);
  }
}

TEST(Environment, TheGradientSkyLightsFromAboveWithTheZenithAndFromBelowWithTheGround) {
  WorldSettings world;
  world.skyZenith = {0.0f, 0.0f, 1.0f};
  world.skyHorizon = {0.0f, 1.0f, 0.0f};
  world.ground = {1.0f, 0.0f, 0.0f};
  EXPECT_EQ(Environment::ProceduralColor(world, {0, 1, 0}), world.skyZenith);
  EXPECT_EQ(Environment::ProceduralColor(world, {1, 0, 0}), world.skyHorizon);
  EXPECT_EQ(Environment::ProceduralColor(world, {0, -0.25f, 0}), world.ground);  // full ground at -0.25

  Environment environment;  // GL objects are off in this program: harmonics only
  EXPECT_TRUE(environment.Update(world));
  EXPECT_FALSE(environment.Update(world));  // unchanged colours: nothing rebuilt
  const glm::vec3 up = EvaluateSh(environment.SH().data(), {0, 1, 0});
  const glm::vec3 down = EvaluateSh(environment.SH().data(), {0, -1, 0});
  EXPECT_GT(up.b, up.r);
  EXPECT_GT(down.r, down.b);
  world.ground = {0.0f, 0.0f, 0.0f};
  EXPECT_TRUE(environment.Update(world));
}

}  // namespace
}  // namespace qv
