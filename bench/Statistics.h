#pragma once
// A stage's measured frames turned into its result, and the results into one score.
#include <string>
#include <utility>
#include <vector>

namespace qv::bench {

struct Stage;

/// One measured frame, milliseconds.
struct FrameSample {
  /// Wall time from the end of the previous frame's present to the end of this one's.
  float frame = 0.0f;
  /// GPU render time as last read back (four frames late on OpenGL, two on Vulkan).
  float gpu = 0.0f;
  /// CPU time of the physics step.
  float physics = 0.0f;
  /// CPU time of the navigation update.
  float nav = 0.0f;
  /// CPU time of animation, world transforms and particle emission.
  float scene = 0.0f;
  /// CPU time of the render call (frame begin on Vulkan, query read-back on OpenGL included).
  float submit = 0.0f;
};

/// One finished stage; the field names are also its keys in results.json.
struct StageResult {
  std::string id;
  std::string name;
  std::string description;
  int frames = 0;  // measured frames
  float avg_fps = 0.0f;
  /// 1000 / the mean of the slowest 1 % of frame times (at least one frame).
  float low1_fps = 0.0f;
  float avg_ms = 0.0f;
  float p50_ms = 0.0f;  // upper median
  float p99_ms = 0.0f;
  float max_ms = 0.0f;
  float gpu_ms = 0.0f;
  float physics_ms = 0.0f;
  float nav_ms = 0.0f;
  float scene_ms = 0.0f;
  float render_submit_ms = 0.0f;
  // Filled by the runner from the state after the stage's last frame.
  int draw_calls = 0;
  int lights = 0;
  int shadow_faces = 0;
  int bodies = 0;
  int agents = 0;
  int particles = 0;
  int entities = 0;
  /// File name of the stage's screenshot.
  std::string screenshot;
  /// The renderer's smoothed GPU time per pass, in first-seen order.
  std::vector<std::pair<std::string, float>> gpu_passes;
};

/// The statistics of a stage's samples, which are consumed. Without samples every number is 0;
/// a rate whose time is 0 ms is 0 too, so every figure is finite.
StageResult Summarize(const Stage& stage, std::vector<FrameSample> samples);

/// The geometric mean of the stages' average frame rates, each at least 0.01; 0 without results.
float Score(const std::vector<StageResult>& results);

}  // namespace qv::bench
