#pragma once
// Turns one frame slot's timestamp queries into the smoothed per-pass GPU times.
#include <cstdint>
#include <vector>

#include "render/frame/FrameReport.h"

namespace qv::vk {

/// Weight of a new sample in a pass's smoothed time.
inline constexpr float kPassSmoothing = 0.05f;

/// queries: frame start, frame end, then the marks written, in ticks of periodNs nanoseconds.
/// passQueries[i] is the mark that ends pass i of passCount, -1 for a pass that wrote none (it
/// ends where the one before did: 0 ms); without passQueries pass i ends at mark i. Sets frameMs
/// when the end is not before the start. Each pass runs from the previous mark (the frame start
/// first); a mark earlier than the previous one counts 0 ms and does not move it back. A new name
/// is appended with its sample; a known one moves 0.05 of the way towards it.
void AccumulatePassTimes(const uint64_t* queries, int passCount, const char* const* names, float periodNs,
                         std::vector<GpuPassTime>& timings, float& frameMs, const int* passQueries = nullptr);

}  // namespace qv::vk
