#pragma once
// When a development run reloads its level: twice a second the level file's time is compared
// with the one recorded at the last load. Blender writes a .gltf and then its .bin one after the
// other, so a .gltf level's time is the newest of the file and the buffer files it named when
// it was loaded: a .bin written last still counts, and a new .gltf is never taken with an old
// .bin half-written beside it.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace qv {

/// The newest last-write time (links followed) of `level` and `bufferFiles`; none when any of
/// them cannot be read (a file being replaced, for one).
std::optional<std::filesystem::file_time_type> LevelFileTime(const std::filesystem::path& level,
                                                             const std::vector<std::filesystem::path>& bufferFiles);

class LevelFileWatch {
 public:
  /// Seconds between two looks at the file.
  static constexpr float kCheckInterval = 0.5f;

  /// Counts `dt` seconds down; when a look is due (the first one at once) and the file's time
  /// is readable and differs from the recorded one, returns that time: the level should be
  /// loaded again. An unreadable time waits for the next look.
  std::optional<std::filesystem::file_time_type> Changed(float dt, const std::filesystem::path& level);

  /// A load (or a failed reload, so the broken file is not tried again until it changes):
  /// remembers the time and the buffer files the load named.
  void Record(std::filesystem::file_time_type time, std::vector<std::filesystem::path> bufferFiles);
  void Record(std::filesystem::file_time_type time) { recorded_ = time; }
  /// Forgets the recorded time (F5), so the next look reloads even an unchanged file.
  void Forget() { recorded_ = {}; }
  const std::vector<std::filesystem::path>& BufferFiles() const { return bufferFiles_; }

 private:
  float timer_ = 0.0f;
  std::filesystem::file_time_type recorded_{};
  std::vector<std::filesystem::path> bufferFiles_;
};

}  // namespace qv
