/*
 * Polls a level's files and reports when their newest write time differs from the one on record.
 * Changed records nothing itself: its caller must follow up with Record, or the next due look
 * reports the same change again.
 */
#include "app/LevelFileWatch.h"

#include <system_error>
#include <utility>

namespace qv {

std::optional<std::filesystem::file_time_type> LevelFileTime(const std::filesystem::path& level,
                                                             const std::vector<std::filesystem::path>& bufferFiles) {
  std::error_code ec;
  auto newest = std::filesystem::last_write_time(level, ec);
  if (ec) return std::nullopt;
  for (const auto& buffer : bufferFiles) {
    const auto time = std::filesystem::last_write_time(buffer, ec);
    if (ec) return std::nullopt;
    if (time > newest) newest = time;
  }
  return newest;
}

std::optional<std::filesystem::file_time_type> LevelFileWatch::Changed(float dt, const std::filesystem::path& level) {
  timer_ -= dt;
  if (timer_ > 0.0f) return std::nullopt;
  timer_ = kCheckInterval;
  const auto time = LevelFileTime(level, bufferFiles_);
  // Any difference counts, not only a later time, so putting back an older file also triggers a
  // reload.
  if (!time || *time == recorded_) return std::nullopt;
  return time;
}

void LevelFileWatch::Record(std::filesystem::file_time_type time, std::vector<std::filesystem::path> bufferFiles) {
  recorded_ = time;
  bufferFiles_ = std::move(bufferFiles);
}

}  // namespace qv
