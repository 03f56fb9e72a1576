#pragma once
// World streaming: a level split into cells (the scene's "qv_stream" list of glTF files with
// their boxes) keeps the cells near its viewers loaded and the far ones unloaded. Level start
// loads the cells around the start at once; during play the cells that come into range are
// parsed and decoded on worker threads, at most two at a time, and the main thread turns at
// most one finished cell a frame into entities and removes at most one far cell a frame. A cell
// a viewer stands in is never left out: it is loaded in the same frame, waited for if need be.
//
// Entities of a loaded cell hang under one root entity named "Cell " and the file's stem.
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <glm/vec3.hpp>

#include "scene/Entity.h"
#include "script/ScriptStreaming.h"

namespace qv {

class Scene;
class ScriptSystem;
struct PreparedGltf;

class WorldStreaming final : public ScriptStreaming {
 public:
  /// Most preparations pending at once (running or finished and not yet taken).
  static constexpr int kMaxPending = 2;
  /// A cell whose file fails or imports nothing is tried again after this many seconds at the
  /// earliest while it stays in range, instead of being parsed again every frame.
  static constexpr double kRetrySeconds = 5.0;
  /// An add or remove slower than this (ms) is logged with its time.
  static constexpr double kSlowMilliseconds = 8.0;
  /// Distance reported without any usable viewer.
  static constexpr float kFar = 1e30f;

  /// One streamed cell.
  struct Cell {
    glm::vec3 min{0.0f};
    glm::vec3 max{0.0f};
    /// The cell's root while it is loaded, null otherwise.
    Entity root = kNullEntity;
    /// The cell's preparation while one is pending; empty once its result was taken.
    std::future<std::shared_ptr<PreparedGltf>> preparation;
    /// When the cell may be tried again after a failure (the clock's seconds); 0 = at once.
    double retryAt = 0.0;
    /// Its failure was logged since the level started.
    bool warned = false;
  };

  WorldStreaming();
  /// Waits for every pending preparation before the cells go.
  ~WorldStreaming() override;
  WorldStreaming(const WorldStreaming&) = delete;
  WorldStreaming& operator=(const WorldStreaming&) = delete;

  /// Level start, after the spawn point is chosen and before physics, navigation and scripts:
  /// waits for the previous level's preparations, takes the scene's cells and distances, and
  /// loads every cell within the load distance of `start` on this thread. Logs "World
  /// streaming: %zu cells, %d loaded around the start" when the level has cells.
  void Start(Scene& scene, const glm::vec3& start);

  /// Once per unpaused frame: loads and unloads cells around `viewers` (see the file comment).
  /// True when a cell was unloaded in this call (the caller drops mesh-derived caches). Does
  /// nothing without cells or viewers. Makes no allocation while nothing loads or unloads.
  bool Update(Scene& scene, ScriptSystem& scripts, std::span<const glm::vec3> viewers);

  int CellCount() const override { return static_cast<int>(cells_.size()); }
  int LoadedCount() const override;
  /// Preparations started and not yet taken, finished or not.
  int PendingCount() const override;
  const std::vector<Cell>& Cells() const { return cells_; }
  float LoadDistance() const { return loadDistance_; }
  float UnloadDistance() const { return unloadDistance_; }

  /// "Cell " followed by the file's stem.
  static std::string CellName(const std::string& path);
  /// The smallest horizontal distance from a viewer to the cell's box (heights ignored): 0 for
  /// a viewer over or in it, kFar without viewers. A viewer with a non-finite position is
  /// skipped, and a distance that is not finite counts as infinitely far.
  static float DistanceToViewers(const Cell& cell, std::span<const glm::vec3> viewers);
  /// Logs "World streaming: <cell name> <action> in %.1f ms" when more than kSlowMilliseconds
  /// passed since `start`.
  static void LogTiming(const char* action, const std::string& path, std::chrono::steady_clock::time_point start);

  /// Replaces the clock (seconds) that spaces out the retries of failed cells.
  void SetClockForTests(std::function<double()> clock) { clock_ = std::move(clock); }

 private:
  void WaitForPreparations();
  /// Takes the cell's preparation and, when it holds a file, attaches it as the cell's root.
  /// True when the cell was loaded.
  bool Instantiate(ScriptSystem& scripts, std::size_t index);
  /// A cell that failed: warned about once per level start, tried again after kRetrySeconds.
  void Failed(std::size_t index);
  void Unload(Scene& scene, ScriptSystem& scripts, std::size_t index);

  std::vector<Cell> cells_;
  std::vector<std::string> paths_;
  float loadDistance_ = 150.0f;
  float unloadDistance_ = 182.0f;
  /// (distance, list position) of every cell, kept between calls so sorting allocates nothing.
  std::vector<std::pair<float, std::size_t>> order_;
  std::function<double()> clock_;
};

}  // namespace qv
