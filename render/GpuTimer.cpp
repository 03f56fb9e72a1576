/*
 * Measures GPU sections with timestamp queries kept in a ring of slots. BeginFrame folds finished
 * slots into the results through Accumulate, moves to the next slot and places its first stamp;
 * each Mark then places the stamp that ends one section and starts the next.
 */
#include "render/GpuTimer.h"

#include <algorithm>

#include "render/Gl.h"

namespace qv {

void GpuTimer::BeginFrame() {
  if (!created_) {
    for (Slot& slot : slots_) gl::glGenQueries(kMaxMarks + 1, slot.queries.data());
    created_ = true;
  }
  // Oldest slot first, the one about to be restarted last: its set gets the longest to finish.
  for (int i = 1; i <= kSlots; ++i) {
    Slot& slot = slots_[(current_ + i) % kSlots];
    // Skips slots already collected or never started (-1) and frames without a mark (0).
    if (slot.marks <= 0) continue;
    GLint available = 0;
    // Timestamps complete in order, so when the last is available the earlier ones are too and
    // reading them does not wait.
    gl::glGetQueryObjectiv(slot.queries[slot.marks], GL_QUERY_RESULT_AVAILABLE, &available);
    if (!available) continue;
    std::array<uint64_t, kMaxMarks + 1> stamps{};
    for (int q = 0; q <= slot.marks; ++q) {
      GLuint64 value = 0;
      gl::glGetQueryObjectui64v(slot.queries[q], GL_QUERY_RESULT, &value);
      stamps[q] = value;
    }
    Accumulate(stamps.data(), slot.labels.data(), slot.marks);
    slot.marks = -1;
  }
  current_ = (current_ + 1) % kSlots;
  // Restarts the slot even if it was still pending; that frame's times are then dropped.
  slots_[current_].marks = 0;
  gl::glQueryCounter(slots_[current_].queries[0], GL_TIMESTAMP);
}

void GpuTimer::Mark(const char* label) {
  Slot& slot = slots_[current_];
  if (slot.marks < 0 || slot.marks >= kMaxMarks) return;
  slot.labels[slot.marks] = label;
  ++slot.marks;
  gl::glQueryCounter(slot.queries[slot.marks], GL_TIMESTAMP);
}

void GpuTimer::Accumulate(const uint64_t* stamps, const char* const* labels, int marks) {
  uint64_t start = stamps[0];
  for (int j = 0; j < marks; ++j) {
    const uint64_t end = stamps[j + 1];
    // Nanoseconds to milliseconds: a difference of 2,500,000 becomes 2.5.
    const float ms = static_cast<float>(static_cast<double>(end - start) * 1e-6);
    start = end;
    auto found = std::find_if(results_.begin(), results_.end(),
                              [&](const GpuPassTime& entry) { return entry.label == labels[j]; });
    if (found != results_.end()) {
      // A result of 2.0 ms and a new time of 4.0 give 2.1. A label's first time is stored
      // unsmoothed.
      found->ms += (ms - found->ms) * kSmoothing;
    } else {
      results_.push_back({labels[j], ms});
    }
  }
}

void GpuTimer::Destroy() {
  if (!created_) return;
  for (Slot& slot : slots_) {
    gl::glDeleteQueries(kMaxMarks + 1, slot.queries.data());
    slot.queries.fill(0);
    slot.marks = -1;
  }
  created_ = false;
}

}  // namespace qv
