#pragma once
// Which morph targets a draw applies: at most eight, those of largest weight magnitude.
#include <array>

namespace qv {

struct MorphWeights;

struct MorphSelection {
  static constexpr int kMaxTargets = 8;
  /// Weights below this magnitude are skipped (exactly this much takes part).
  static constexpr float kMinWeight = 0.0001f;
  int count = 0;
  std::array<int, kMaxTargets> target{};
  std::array<float, kMaxTargets> weight{};
};

/// Target i weighs the override when set and not NaN, else its default; targets are taken while
/// i is below both the mesh's target count and the number of default weights. The first eight
/// kept fill the list; after that a weight replaces the kept one of smallest magnitude (the
/// earliest on ties) when its magnitude is strictly larger.
MorphSelection SelectMorphWeights(const MorphWeights& weights, int meshTargetCount);

}  // namespace qv
