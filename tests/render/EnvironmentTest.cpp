// The sky: its harmonics (irradiance / pi of a uniform sky equals its radiance in every
// direction; bright and broken texels), the map's direction mapping, the key that decides a
// rebuild, sky files that cannot be used, and sunlight through the atmosphere.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <vector>

#include <stb_image_write.h>

#include <glm/geometric.hpp>

#include "render/Environment.h"
#include "render/frame/ShadingMath.h"
#include "scene/WorldSettings.h"
#include "tests/support/CaptureStderr.h"
#include "tests/support/TempDir.h"

namespace qv {
namespace {

// Makes skies from flat images, world colours and files, then checks the light that comes out of
// them. ProjectSH reduces an RGB float image to 27 numbers, and EvaluateSh turns those back into a
// colour for one direction. Update rebuilds only when the key of its settings differs from the
// last one, so the tests call it twice and expect true, then false. The static functions are
// tested without an Environment object; where one is used, its state carries from call to call, so
// the order of the Update calls matters.
std::vector<float> Uniform(int w, int h, glm::vec3 colour) {
  std::vector<float> image(static_cast<size_t>(w) * h * 3);
  for (size_t i = 0; i < image.size(); i += 3) {
    image[i] = colour.r;
    image[i + 1] = colour.g;
    image[i + 2] = colour.b;
  }
  return image;
}

// Red and green must survive the round trip within 1 %. Blue goes in as 100 and comes back as 64,
// because each texel is limited before it is summed; a very bright sun in a sky image would
// otherwise dominate all 27 numbers.
TEST(Environment, AUniformSkyGivesItsRadianceInEveryDirectionWithTexelsAbove64Counting64) {
  const int w = 64, h = 32;
  const std::vector<float> image = Uniform(w, h, {2.0f, 1.0f, 100.0f});
  float sh[27];
  Environment::ProjectSH(image.data(), w, h, sh);
  for (glm::vec3 n : {glm::vec3(0, 1, 0), glm::vec3(0, -1, 0), glm::vec3(1, 0, 0), glm::vec3(0, 0, -1)}) {
    const glm::vec3 e = EvaluateSh(sh, n);
    EXPECT_NEAR(e.r, 2.0f, 0.02f);
    EXPECT_NEAR(e.g, 1.0f, 0.01f);
    EXPECT_NEAR(e.b, 64.0f, 0.6f);
  }
}

TEST(Environment, ANanOrInfiniteTexelCountsAsBlackInsteadOfPoisoningTheHarmonics) {
  const int w = 64, h = 32;
  std::vector<float> image = Uniform(w, h, {1.0f, 1.0f, 1.0f});
  // Red of the texel at column 7, row 5: 3 * (5 * 64 + 7) = float 981. Only one channel is broken,
  // and the infinity below sits in the green channel of another texel.
  image[3 * (5 * w + 7)] = std::numeric_limits<float>::quiet_NaN();
  image[3 * (20 * w + 30) + 1] = std::numeric_limits<float>::infinity();
  float sh[27];
  Environment::ProjectSH(image.data(), w, h, sh);
  for (float c : sh) EXPECT_TRUE(std::isfinite(c));
  const glm::vec3 up = EvaluateSh(sh, {0, 1, 0});
  // Two black values among 2048 texels darken the result by far less than the 2 % allowed here.
  // Without the replacement a single NaN would spread through the sums into the red coefficients.
  EXPECT_NEAR(up.r, 1.0f, 0.02f);
  EXPECT_NEAR(up.g, 1.0f, 0.02f);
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
  const glm::vec3 toSun(0, 1, 0), sun(3.0f);
  // The first call has no earlier key to match, so it must build. The two calls after it depend on
  // this one having stored its key.
  EXPECT_TRUE(environment.Update(world, toSun, sun));
  EXPECT_FALSE(environment.Update(world, toSun, sun));  // unchanged colours: nothing rebuilt
  EXPECT_FALSE(environment.Update(world, {1, 0, 0}, sun)) << "the gradient does not depend on the sun";
  const glm::vec3 up = EvaluateSh(environment.SH().data(), {0, 1, 0});
  const glm::vec3 down = EvaluateSh(environment.SH().data(), {0, -1, 0});
  EXPECT_GT(up.b, up.r);
  EXPECT_GT(down.r, down.b);
  // The ground is the third colour group of the gradient's key, so changing it alone must trigger
  // a rebuild.
  world.ground = {0.0f, 0.0f, 0.0f};
  EXPECT_TRUE(environment.Update(world, toSun, sun));
}

TEST(Environment, TheMapsDirectionsAndTextureCoordinatesAreInverses) {
  EXPECT_NEAR(Environment::UVToDir({0.3f, 0.0f}).y, 1.0f, 1e-6f) << "row 0 is the zenith";
  EXPECT_NEAR(Environment::UVToDir({0.3f, 1.0f}).y, -1.0f, 1e-6f);
  const glm::vec3 centre = Environment::UVToDir({0.5f, 0.5f});
  EXPECT_NEAR(centre.x, 1.0f, 1e-6f) << "the middle of the image looks along +x";
  // These points stay away from rows 0 and 1, where all columns meet in one direction and u cannot
  // be recovered, and from the left and right edges, where u wraps.
  for (glm::vec2 uv : {glm::vec2(0.1f, 0.2f), glm::vec2(0.5f, 0.5f), glm::vec2(0.75f, 0.6f), glm::vec2(0.99f, 0.9f)}) {
    const glm::vec2 back = Environment::DirToUV(Environment::UVToDir(uv));
    EXPECT_NEAR(back.x, uv.x, 1e-5f);
    EXPECT_NEAR(back.y, uv.y, 1e-5f);
  }
}

TEST(Environment, TheKeyNamesTheSourceAndOnlyTheDecimalsThatMatter) {
  WorldSettings proc;
  WorldSettings phys;
  phys.physicalSky = true;
  phys.skyAltitude = 1234.4f;
  // A copy of the atmosphere settings, so physicalSky is still on. That is what shows the file
  // taking precedence in the third case.
  WorldSettings file = phys;
  file.skyTexture = "sky/dawn.hdr";
  struct Case {
    const char* what;
    // A reference, so the settings objects above must outlive the table.
    const WorldSettings& world;
    glm::vec3 toSun;
    int64_t time;
    std::string key;
  };
  const Case cases[] = {
      {"gradient colours", proc, {0, 1, 0}, 0, "proc:0.220,0.420,0.780|0.700,0.800,0.920|0.300,0.270,0.240"},
      {"atmosphere: the sun normalised, illuminance, densities, whole metres, ground",
       phys,
       {0, 2, 0},
       0,
       "phys:0.000,1.000,0.000|3.000,3.000,3.000|1.00,1.00,1.00,1234|0.30,0.27,0.24"},
      {"a file wins over the atmosphere and keys its write time",
       file,
       {0, 1, 0},
       1700000000,
       "file:sky/dawn.hdr:1700000000"},
  };
  for (const Case& c : cases) EXPECT_EQ(Environment::Key(c.world, c.toSun, glm::vec3(3.0f), c.time), c.key) << c.what;
  // The sun's direction is printed with three decimals: 0.00001 and 0.00002 both become 0.000. A
  // sun that creeps by less than that keeps its key and costs no rebuild.
  EXPECT_EQ(Environment::Key(phys, {0.6f, 0.8f, 0.00001f}, glm::vec3(3.0f), 0),
            Environment::Key(phys, {0.6f, 0.8f, 0.00002f}, glm::vec3(3.0f), 0))
      << "directions that print alike do not rebuild";
  // A missing file has the time 0 instead of raising an error, so a key can still be formed for
  // it.
  EXPECT_EQ(Environment::FileTime("/nonexistent/sky.hdr"), 0);
}

TEST(Environment, SkyFilesThatCannotBeUsedWarnOnceAndFallBackToTheGradient) {
  test::TempDir dir;
  const std::string text = (dir / "notes.hdr").string();
  // The unnamed stream closes at the end of this statement, so the text is on disk before Update
  // reads it.
  std::ofstream(text) << "not an image";
  const std::string tiny = (dir / "tiny.hdr").string();
  const float one[3] = {0.5f, 0.25f, 1.0f};
  // stbi_write_hdr returns 0 on failure. The test stops there, since a missing file would look
  // like a failed load further down.
  ASSERT_NE(stbi_write_hdr(tiny.c_str(), 1, 1, 3, one), 0);
  const std::string wide = (dir / "wide.hdr").string();
  const std::vector<float> wideImage = Uniform(32, 16, {1, 1, 1});
  ASSERT_NE(stbi_write_hdr(wide.c_str(), 32, 16, 3, wideImage.data()), 0);

  struct Case {
    std::string path;
    bool loads;
  };
  const Case cases[] = {{(dir / "missing.hdr").string(), false}, {text, false}, {tiny, true}, {wide, false}};
  for (const Case& c : cases) {
    // A new object for each path, so no key or loaded sky carries over from the case before.
    Environment environment;
    environment.SetMaxTextureSize(16);  // the wide image stands for one larger than the driver makes
    WorldSettings world;
    world.physicalSky = true;  // the file wins, and an unusable one falls back to the gradient
    world.skyTexture = c.path;
    // Opened before the first Update and read after the second, so the text covers both calls and
    // a repeated warning would show.
    test::CaptureStderr log;
    EXPECT_TRUE(environment.Update(world, {0, 1, 0}, glm::vec3(3.0f))) << c.path;
    EXPECT_FALSE(environment.Update(world, {0, 1, 0}, glm::vec3(3.0f))) << c.path << ": retried only on a new key";
    EXPECT_EQ(environment.FromFile(), c.loads) << c.path;
    // False for the unusable files too: the fallback is the gradient, although physicalSky is on.
    EXPECT_FALSE(environment.Physical()) << c.path;
    const std::string warning = "Could not load sky texture " + c.path + " - using procedural sky";
    const std::string output = log.Text();
    if (c.loads) {
      EXPECT_NE(output.find("Sky HDRI " + c.path + " (1x1)"), std::string::npos) << output;
      // One texel is one direction (the horizon): its colour, bluer than red, lights the sky.
      const glm::vec3 ambient = EvaluateSh(environment.SH().data(), {1, 0, 0});
      EXPECT_GT(ambient.b, ambient.r);
      EXPECT_GT(ambient.r, 0.0f);
    } else {
      EXPECT_NE(output.find(warning), std::string::npos) << output;
      // The first and the last match are at the same position only if the warning occurs once.
      EXPECT_EQ(output.find(warning), output.rfind(warning)) << "one warning";
      for (float v : environment.SH()) EXPECT_TRUE(std::isfinite(v));
    }
  }
}

// Compares a sun overhead with one about 3 degrees above the horizon (y is 0.05 of x), whose light
// crosses much more air, so each channel must be weaker.
TEST(Environment, SunlightThroughTheAtmosphereReddensLowAndIsBlackBelowTheHorizon) {
  WorldSettings world;
  const glm::vec3 high = Environment::SunTransmittance(world, {0, 1, 0});
  const glm::vec3 low = Environment::SunTransmittance(world, glm::normalize(glm::vec3(1, 0.05f, 0)));
  for (int c = 0; c < 3; ++c) {
    EXPECT_GT(high[c], 0.0f);
    EXPECT_LT(high[c], 1.0f);
    EXPECT_LT(low[c], high[c]);
  }
  EXPECT_GT(high.r, high.b) << "blue scatters away first";
  // Compares ratios, not brightness: the low sun must lose proportionally more blue than red, not
  // just get darker.
  EXPECT_GT(low.r / low.b, high.r / high.b);
  EXPECT_EQ(Environment::SunTransmittance(world, glm::normalize(glm::vec3(1, -0.2f, 0))), glm::vec3(0.0f));
  // A zero vector has no direction to normalise. The answer is black, not NaN.
  EXPECT_EQ(Environment::SunTransmittance(world, glm::vec3(0.0f)), glm::vec3(0.0f));

  for (float altitude : {-50.0f, 0.0f, 0.5f}) {
    world.skyAltitude = altitude;
    // Exact equality is right here: an altitude below 1 is raised to 1 first, so both sides
    // compute from the same number.
    EXPECT_EQ(Environment::SunTransmittance(world, {0, 1, 0}),
              [] {
                WorldSettings one;
                one.skyAltitude = 1.0f;
                return Environment::SunTransmittance(one, {0, 1, 0});
              }())
        << "altitude " << altitude << " counts as 1 m";
  }
  world.skyAltitude = 5000.0f;
  // high was taken at the default altitude before world was changed, so it still serves as the
  // reference.
  EXPECT_GT(Environment::SunTransmittance(world, {0, 1, 0}).b, high.b) << "less air above a mountain";
}

}  // namespace
}  // namespace qv
