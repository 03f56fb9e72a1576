/*
 * Reduces a stage's frame samples to means, percentiles and rates, and the stages' mean rates to
 * one score. Summarize adds up all timings in one pass and sorts a copy of the frame times, from
 * which the percentiles and the slowest frames are read by index.
 */
#include "bench/Statistics.h"

#include <algorithm>
#include <cmath>

#include "bench/Stages.h"

namespace qv::bench {
namespace {

/// 1000 / ms, or 0 where that is not a finite rate (a frame measured at 0 ms).
float Rate(double ms) {
  // Division by 0 gives infinity in IEEE arithmetic, which the next line turns into 0.
  const double rate = 1000.0 / ms;
  return std::isfinite(rate) ? static_cast<float>(rate) : 0.0f;
}

}  // namespace

StageResult Summarize(const Stage& stage, std::vector<FrameSample> samples) {
  StageResult result;
  result.id = stage.id;
  result.name = stage.name;
  result.description = stage.description;
  const std::size_t n = samples.size();
  result.frames = static_cast<int>(n);
  if (n == 0) return result;

  // Sums are double so that long runs of small floats lose little precision. The indices must
  // match the reads below.
  double sums[6] = {};
  std::vector<float> frames;
  frames.reserve(n);
  for (const FrameSample& s : samples) {
    sums[0] += s.frame;
    sums[1] += s.gpu;
    sums[2] += s.physics;
    sums[3] += s.nav;
    sums[4] += s.scene;
    sums[5] += s.submit;
    frames.push_back(s.frame);
  }
  std::sort(frames.begin(), frames.end());
  const double count = static_cast<double>(n);

  result.avg_ms = static_cast<float>(sums[0] / count);
  result.avg_fps = Rate(result.avg_ms);
  result.p50_ms = frames[n / 2];
  // With 600 frames this is index 594, and the median above is index 300.
  const auto p99 = static_cast<std::size_t>(count * 0.99);
  result.p99_ms = frames[std::min(p99, n - 1)];
  result.max_ms = frames[n - 1];

  // With 600 frames this averages the last 6 of the sorted times; below 200 frames it is just the
  // slowest one.
  const std::size_t slowest = std::max<std::size_t>(1, n / 100);
  double slowSum = 0.0;
  for (std::size_t i = n - slowest; i < n; ++i) slowSum += frames[i];
  result.low1_fps = Rate(slowSum / static_cast<double>(slowest));

  result.gpu_ms = static_cast<float>(sums[1] / count);
  result.physics_ms = static_cast<float>(sums[2] / count);
  result.nav_ms = static_cast<float>(sums[3] / count);
  result.scene_ms = static_cast<float>(sums[4] / count);
  result.render_submit_ms = static_cast<float>(sums[5] / count);
  return result;
}

// Averaging logarithms gives the geometric mean: 100 and 25 fps score 50. The 0.01 minimum keeps a
// stage at 0 fps from making the logarithm infinite.
float Score(const std::vector<StageResult>& results) {
  if (results.empty()) return 0.0f;
  double logs = 0.0;
  // Each logarithm in single precision, summed in double, as the report has always computed it.
  for (const StageResult& r : results) logs += std::log(std::max(0.01f, r.avg_fps));
  return static_cast<float>(std::exp(logs / static_cast<double>(results.size())));
}

}  // namespace qv::bench
