/*
 * Fits a probe grid to a box within a budget and sizes the atlases to match, and derives a ray
 * rotation from the frame number alone. Neither function keeps state, so equal arguments give
 * equal results.
 */
#include "render/core/GiProbeLayout.h"

#include <algorithm>
#include <cmath>

#include <glm/geometric.hpp>
#include <glm/gtc/quaternion.hpp>

namespace qv {

GiProbeLayout GiProbeLayout::Fit(glm::vec3 min, glm::vec3 max, float spacing, int budget) {
  budget = std::max(budget, 8);
  double e[3];
  for (int a = 0; a < 3; ++a) {
    const double extent = static_cast<double>(max[a]) - static_cast<double>(min[a]);
    e[a] = std::isfinite(extent) ? std::max(1.0, extent) : 1.0;
  }
  double s = spacing;
  if (!(s > 0.0) || !std::isfinite(s)) s = std::max(1.5, std::cbrt(e[0] * e[1] * e[2] / budget));
  int64_t n[3];
  // Ends because the counts fall to 2 an axis as s grows, and the budget is at least 2 x 2 x 2.
  // The total uses the uncapped counts, so a capped axis never passes.
  for (;;) {
    double total = 1.0;
    for (int a = 0; a < 3; ++a) {
      const double count = std::max(2.0, std::ceil(e[a] / s) + 1.0);
      n[a] = count > 1e9 ? int64_t(1e9) : static_cast<int64_t>(count);
      total *= count;
    }
    s *= 1.1;
    if (total <= budget) break;
  }
  GiProbeLayout layout;
  layout.origin = std::isfinite(min.x) && std::isfinite(min.y) && std::isfinite(min.z) ? min : glm::vec3(0.0f);
  for (int a = 0; a < 3; ++a) {
    layout.counts[a] = static_cast<int>(n[a]);
    // Recomputed from the count: an extent of 10 at spacing 3 gives 5 probes, 2.5 apart.
    layout.spacing[a] = static_cast<float>(e[a] / static_cast<double>(n[a] - 1));
  }
  layout.total = layout.counts.x * layout.counts.y * layout.counts.z;
  layout.columns = std::min(layout.total, 128);
  const int rows = (layout.total + layout.columns - 1) / layout.columns;
  layout.irradianceSize = {layout.columns * (kIrradianceRes + 2), rows * (kIrradianceRes + 2)};
  layout.distanceSize = {layout.columns * (kDistanceRes + 2), rows * (kDistanceRes + 2)};
  return layout;
}

glm::mat3 GiRayRotation(unsigned frame) {
  const float a = static_cast<float>(frame);
  // The 0.1 offset tilts the axis; at frame 0 the angle is 0, giving the identity.
  const glm::vec3 axis = glm::normalize(glm::vec3(std::sin(1.7f * a), std::cos(2.3f * a), std::sin(0.9f * a) + 0.1f));
  const float angle = 2.39996f * a;
  const glm::quat q(std::cos(angle / 2.0f), axis * std::sin(angle / 2.0f));
  return glm::mat3_cast(q);
}

}  // namespace qv
