/*
 * Picks the strongest morph weights in one pass over the targets, using a small fixed list instead
 * of a sort. The result is therefore not ordered by weight.
 */
#include "render/core/MorphSelection.h"

#include <algorithm>
#include <cmath>

#include "scene/Scene.h"

namespace qv {

MorphSelection SelectMorphWeights(const MorphWeights& weights, int meshTargetCount) {
  MorphSelection selection;
  // A negative count becomes 0 before the cast, which would otherwise make it huge.
  const size_t targets = std::min(static_cast<size_t>(std::max(meshTargetCount, 0)), weights.defaults.size());
  for (size_t i = 0; i < targets; ++i) {
    const float w = weights.Weight(i);
    // The negated test also drops NaN weights.
    if (!(std::abs(w) >= MorphSelection::kMinWeight)) continue;
    if (selection.count < MorphSelection::kMaxTargets) {
      selection.target[selection.count] = static_cast<int>(i);
      selection.weight[selection.count] = w;
      ++selection.count;
      continue;
    }
    int smallest = 0;
    for (int k = 1; k < selection.count; ++k) {
      if (std::abs(selection.weight[k]) < std::abs(selection.weight[smallest])) smallest = k;
    }
    if (std::abs(w) > std::abs(selection.weight[smallest])) {
      selection.target[smallest] = static_cast<int>(i);
      selection.weight[smallest] = w;
    }
  }
  return selection;
}

}  // namespace qv
