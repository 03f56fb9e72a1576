// Which morph targets a draw applies.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "render/core/MorphSelection.h"
#include "scene/Scene.h"

namespace qv {
namespace {

TEST(MorphSelection, TheEightLargestWeightsAboveTheMinimumAreKept) {
  MorphWeights weights;
  weights.defaults = {0.1f, -0.9f, 0.2f, 0.3f, 0.0001f, 0.00009f, 0.5f, 0.6f, -0.7f, 0.05f, 0.8f, 0.4f};
  weights.overrides.assign(12, std::nanf(""));
  weights.overrides[0] = 0.95f;  // an override wins over its default
  const MorphSelection s = SelectMorphWeights(weights, 12);
  ASSERT_EQ(s.count, 8);
  std::vector<int> targets(s.target.begin(), s.target.end());
  std::sort(targets.begin(), targets.end());
  EXPECT_EQ(targets, (std::vector<int>{0, 1, 3, 6, 7, 8, 10, 11}));

  // Fewer mesh targets than weights: only those are looked at; 0.0001 takes part, 0.00009 not.
  const MorphSelection few = SelectMorphWeights(weights, 6);
  std::vector<int> kept(few.target.begin(), few.target.begin() + few.count);
  EXPECT_EQ(kept, (std::vector<int>{0, 1, 2, 3, 4}));
}

}  // namespace
}  // namespace qv
