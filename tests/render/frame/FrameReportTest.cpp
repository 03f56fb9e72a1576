// The sky's ambient light as the rest of the runtime reads it from a frame report.
#include <gtest/gtest.h>

#include <glm/geometric.hpp>

#include "render/frame/FrameReport.h"
#include "render/frame/ShadingMath.h"

namespace qv {
namespace {

TEST(FrameReport, AmbientAtEvaluatesTheHarmonicsInTheNormalisedDirectionTimesTheIntensity) {
  // A constant term of 1 in red and a linear term along +y in green.
  SkyHarmonics sky;
  sky.coefficients[0] = 1.0f;  // basis 0, red
  sky.coefficients[4] = 1.0f;  // basis 1 (y), green
  sky.intensity = 2.0f;
  float basis[9];
  ShBasis({0.0f, 1.0f, 0.0f}, basis);
  struct Case {
    glm::vec3 direction;
    glm::vec3 expected;
  };
  const Case cases[] = {
      {{0.0f, 1.0f, 0.0f}, {2.0f * basis[0], 2.0f * basis[1], 0.0f}},
      {{0.0f, 5.0f, 0.0f}, {2.0f * basis[0], 2.0f * basis[1], 0.0f}},  // any length
      {{0.0f, 0.0f, 0.0f}, {2.0f * basis[0], 2.0f * basis[1], 0.0f}},  // none: up
      {{0.0f, -1.0f, 0.0f}, {2.0f * basis[0], 0.0f, 0.0f}},            // negative: clamped at 0
      {{1.0f, 0.0f, 0.0f}, {2.0f * basis[0], 0.0f, 0.0f}},
  };
  for (const Case& c : cases) {
    const glm::vec3 ambient = AmbientAt(sky, c.direction);
    EXPECT_NEAR(glm::length(ambient - c.expected), 0.0f, 1e-5f)
        << c.direction.x << " " << c.direction.y << " " << c.direction.z;
  }
}

}  // namespace
}  // namespace qv
