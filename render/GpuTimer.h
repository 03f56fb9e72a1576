#pragma once
// GPU time of each named section of the OpenGL frame, measured with timestamp queries and never
// waited for. A frame opens a set of timestamps with BeginFrame and ends each section with Mark;
// up to four sets are in flight, and a set is read once its last timestamp is available. Every
// section's time is smoothed into `Results()`, in the order its label was first seen.
//
// Main thread only, with the GL context current.
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "render/frame/FrameReport.h"

namespace qv {

class GpuTimer {
 public:
  static constexpr int kSlots = 4;
  /// Sections a frame can time; later marks are ignored.
  static constexpr int kMaxMarks = 24;
  /// Share of the difference a newly collected frame moves a result by.
  static constexpr float kSmoothing = 0.05f;

  GpuTimer() = default;
  ~GpuTimer() { Destroy(); }
  GpuTimer(const GpuTimer&) = delete;
  GpuTimer& operator=(const GpuTimer&) = delete;

  /// Collects every finished set (oldest first) and starts the next frame's set.
  void BeginFrame();
  /// Ends the current section under `label`, which must outlive the slot (use literals).
  void Mark(const char* label);
  /// Deletes the queries; safe to call twice.
  void Destroy();

  const std::vector<GpuPassTime>& Results() const { return results_; }

  /// Folds one collected frame into the results: section j lasted from stamp j to stamp j + 1
  /// (nanoseconds). Separate from the queries so the bookkeeping can be checked without a GPU.
  void Accumulate(const uint64_t* stamps, const char* const* labels, int marks);

 private:
  struct Slot {
    std::array<uint32_t, kMaxMarks + 1> queries{};  // 0 = frame start, k = end of section k
    std::array<const char*, kMaxMarks> labels{};
    int marks = -1;  // marks placed; -1 once collected (or never started)
  };

  std::array<Slot, kSlots> slots_;
  int current_ = 0;
  bool created_ = false;
  std::vector<GpuPassTime> results_;
};

}  // namespace qv
