/*
 * Walks the passes in order, carrying the previous mark along, and blends each duration into
 * timings, which the caller keeps between frames.
 */
#include "vk/PassTiming.h"

#include <algorithm>

namespace qv::vk {

void AccumulatePassTimes(const uint64_t* queries, int passCount, const char* const* names, float periodNs,
                         std::vector<GpuPassTime>& timings, float& frameMs, const int* passQueries) {
  const auto toMs = [periodNs](uint64_t ticks) {
    return static_cast<float>(static_cast<double>(ticks) * periodNs / 1e6);
  };
  if (queries[1] >= queries[0]) frameMs = toMs(queries[1] - queries[0]);
  uint64_t previous = queries[0];
  for (int i = 0; i < passCount; ++i) {
    const int mark = passQueries ? passQueries[i] : i;
    // From a start of 100, marks 150, 140 and 200 give 50, 0 and 50 ticks.
    const uint64_t t = mark < 0 ? previous : std::max(queries[2 + mark], previous);
    const float sample = toMs(t - previous);
    previous = t;
    auto entry =
        std::find_if(timings.begin(), timings.end(), [&](const GpuPassTime& p) { return p.label == names[i]; });
    if (entry == timings.end()) {
      // A first sample is taken whole, so a new pass does not climb from zero.
      timings.push_back({names[i], sample});
    } else {
      entry->ms += (sample - entry->ms) * kPassSmoothing;
    }
  }
}

}  // namespace qv::vk
