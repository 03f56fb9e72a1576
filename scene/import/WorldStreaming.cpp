#include "scene/import/WorldStreaming.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <filesystem>

#include "app/core/Log.h"
#include "scene/Scene.h"
#include "scene/import/GltfImporter.h"
#include "scene/import/SceneLoading.h"
#include "script/ScriptSystem.h"

namespace qv {
namespace {

double SteadySeconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

bool Finished(const WorldStreaming::Cell& cell) {
  return cell.preparation.valid() && cell.preparation.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
}

/// A negative (or unreadable) distance would put the unload distance below the load distance,
/// and a cell between the two would load and unload every frame.
float NotNegative(float value) { return value > 0.0f ? value : 0.0f; }

}  // namespace

WorldStreaming::WorldStreaming() : clock_(SteadySeconds) {}

WorldStreaming::~WorldStreaming() { WaitForPreparations(); }

void WorldStreaming::WaitForPreparations() {
  for (Cell& cell : cells_) {
    if (cell.preparation.valid()) cell.preparation.wait();
  }
}

std::string WorldStreaming::CellName(const std::string& path) {
  return "Cell " + std::filesystem::path(path).stem().string();
}

float WorldStreaming::DistanceToViewers(const Cell& cell, std::span<const glm::vec3> viewers) {
  float nearest = kFar;
  for (const glm::vec3& viewer : viewers) {
    if (!std::isfinite(viewer.x) || !std::isfinite(viewer.z)) continue;
    const float dx = std::max({viewer.x - cell.max.x, cell.min.x - viewer.x, 0.0f});
    const float dz = std::max({viewer.z - cell.max.z, cell.min.z - viewer.z, 0.0f});
    const float distance = std::sqrt(dx * dx + dz * dz);
    // NaN from a broken box compares false both ways and would break the sort: it is far.
    if (distance < nearest) nearest = distance;
  }
  return nearest;
}

void WorldStreaming::LogTiming(const char* action, const std::string& path,
                               std::chrono::steady_clock::time_point start) {
  const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  if (ms > kSlowMilliseconds) Log(kLogInfo, "World streaming: %s %s in %.1f ms", CellName(path).c_str(), action, ms);
}

int WorldStreaming::LoadedCount() const {
  return static_cast<int>(std::count_if(cells_.begin(), cells_.end(), [](const Cell& c) { return !IsNull(c.root); }));
}

int WorldStreaming::PendingCount() const {
  return static_cast<int>(
      std::count_if(cells_.begin(), cells_.end(), [](const Cell& c) { return c.preparation.valid(); }));
}

void WorldStreaming::Start(Scene& scene, const glm::vec3& start) {
  WaitForPreparations();
  cells_.clear();
  paths_.clear();
  const WorldSettings& settings = scene.settings;
  loadDistance_ = NotNegative(settings.streamDistance);
  unloadDistance_ = loadDistance_ + NotNegative(settings.cellSize) / 2.0f;
  cells_.reserve(settings.streamCells.size());
  for (const StreamCell& stream : settings.streamCells) {
    Cell cell;
    cell.min = stream.min;
    cell.max = stream.max;
    cells_.push_back(std::move(cell));
    paths_.push_back(stream.file);
  }
  order_.clear();
  order_.reserve(cells_.size());
  if (cells_.empty()) return;

  int loaded = 0;
  const glm::vec3 viewer[] = {start};
  for (std::size_t i = 0; i < cells_.size(); ++i) {
    if (DistanceToViewers(cells_[i], viewer) > loadDistance_) continue;
    const Entity root = scene.CreateEntity(CellName(paths_[i]), Transform{});
    if (IsNull(root)) continue;
    if (LoadModel(scene, paths_[i], root).empty()) {
      scene.registry.Destroy(root);
      Failed(i);
      continue;
    }
    cells_[i].root = root;
    ++loaded;
  }
  Log(kLogInfo, "World streaming: %zu cells, %d loaded around the start", cells_.size(), loaded);
}

void WorldStreaming::Failed(std::size_t index) {
  Cell& cell = cells_[index];
  if (!cell.warned) Log(kLogWarn, "World streaming: could not load %s", paths_[index].c_str());
  cell.warned = true;
  cell.retryAt = clock_() + kRetrySeconds;
}

void WorldStreaming::Unload(Scene& scene, ScriptSystem& scripts, std::size_t index) {
  Cell& cell = cells_[index];
  const auto started = std::chrono::steady_clock::now();
  // A script may have destroyed the root already.
  if (scene.registry.Valid(cell.root)) scripts.DestroyEntity(cell.root);
  LogTiming("removed", paths_[index], started);
  cell.root = kNullEntity;
}

bool WorldStreaming::Instantiate(ScriptSystem& scripts, std::size_t index) {
  Cell& cell = cells_[index];
  std::shared_ptr<PreparedGltf> prepared;
  try {
    prepared = cell.preparation.get();  // waits for a running one, runs a deferred one here
  } catch (const std::exception&) {
    // Out of memory on a huge file, say: the cell fails like an unreadable one.
  }
  cell.preparation = {};
  if (!prepared) {
    Failed(index);
    return false;
  }
  const auto started = std::chrono::steady_clock::now();
  const Entity root = scripts.AttachStreamedCell(*prepared, CellName(paths_[index]));
  if (IsNull(root)) {
    // The file imports nothing (the script system removed the empty root again).
    Failed(index);
    return false;
  }
  LogTiming("added", paths_[index], started);
  cell.root = root;
  return true;
}

bool WorldStreaming::Update(Scene& scene, ScriptSystem& scripts, std::span<const glm::vec3> viewers) {
  if (cells_.empty() || viewers.empty()) return false;
  int pending = PendingCount();
  order_.clear();
  for (std::size_t i = 0; i < cells_.size(); ++i) order_.emplace_back(DistanceToViewers(cells_[i], viewers), i);
  std::sort(order_.begin(), order_.end());

  bool unloaded = false;
  bool instantiated = false;
  double now = -1.0;  // read once, and only when a failed cell asks
  for (const auto& [distance, index] : order_) {
    Cell& cell = cells_[index];
    if (!IsNull(cell.root)) {
      if (distance > unloadDistance_ && !unloaded) {
        Unload(scene, scripts, index);
        unloaded = true;
      }
      continue;
    }
    if (distance > loadDistance_) {
      // Out of range again before it was used: its result is dropped; a running one finishes.
      if (Finished(cell)) {
        cell.preparation = {};
        --pending;
      }
      continue;
    }
    if (cell.retryAt > 0.0) {
      if (now < 0.0) now = clock_();
      if (now < cell.retryAt) continue;
    }
    if (distance <= 0.0f) {
      // A viewer stands in it: it loads in this frame, prepared on the spot when need be.
      if (!cell.preparation.valid()) {
        cell.preparation = std::async(std::launch::deferred, PrepareGltf, paths_[index]);
        ++pending;
      }
    } else {
      if (!cell.preparation.valid()) {
        if (pending < kMaxPending) {
          cell.preparation = std::async(std::launch::async, PrepareGltf, paths_[index]);
          ++pending;
        }
        continue;
      }
      if (!Finished(cell) || instantiated) continue;
    }
    --pending;
    if (Instantiate(scripts, index)) instantiated = true;
  }
  return unloaded;
}

}  // namespace qv
