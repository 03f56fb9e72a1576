#pragma once
// What the Vulkan renderer keeps in the player's data folder between runs so that the next
// start-up skips work: the driver's pipeline cache and the SPIR-V of the run-time shader
// compiler. Both files are only ever a speed-up: a missing, damaged or foreign file is ignored
// (with a log line) and replaced by a new one at shutdown, written atomically.
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "vk/VulkanImpl.h"

namespace qv::vk {

inline constexpr const char* kPipelineCacheFileName = "vulkan_pipeline_cache.bin";
inline constexpr const char* kShaderCacheFileName = "vulkan_shader_cache.bin";

/// Largest cache file read (bytes); a larger one counts as damaged.
inline constexpr uint64_t kMaxCacheFileBytes = 256ull << 20;

/// `payload` in the envelope both files use: a 4-byte magic, a format version, the payload's
/// length and a checksum over it, so that a truncated or altered file is recognised before its
/// bytes reach the driver.
std::string SealCacheFile(std::string_view magic, std::string_view payload);
/// The payload of a whole envelope with that magic; false with the reason ("too short", "not a
/// cache file", "another format version", "truncated", "checksum mismatch") otherwise.
bool OpenCacheFile(std::string_view magic, std::string_view file, std::string& payload, std::string& reason);

/// Why driver pipeline-cache data does not belong to this device and driver, "" when it does:
/// the header (length, version 1, vendor id, device id, pipeline cache UUID) is checked, as a
/// driver may trust data that claims to be its own.
std::string PipelineCacheMismatch(std::string_view data, const VkPhysicalDeviceProperties& properties);

/// The data to create the pipeline cache from: the file's when it is whole and made on this
/// device and driver, else empty, logged unless the file is simply missing.
std::string ReadPipelineCacheFile(const std::filesystem::path& path, const VkPhysicalDeviceProperties& properties);
/// Writes the driver's data atomically unless the file holds exactly these bytes already.
bool WritePipelineCacheFile(const std::filesystem::path& path, std::string_view data);

/// Compiled SPIR-V by source. An entry is found by the shader's name, its whole text as compiled
/// (includes expanded, the dialect rewritten, defines and all) and the compiler's tag, so an
/// entry of an older source or compiler is never used. Thread-safe.
class SpirvCache {
 public:
  /// Replaces the entries with the file's; a missing file leaves none, a damaged one or one of
  /// another compiler none after a log line.
  void Load(const std::filesystem::path& path, const std::string& compilerTag);
  bool Find(const std::string& name, const std::string& text, std::vector<uint32_t>& spirv);
  void Store(const std::string& name, const std::string& text, std::vector<uint32_t> spirv);
  /// Writes the entries found or stored since Load (the rest are stale or unused) when they
  /// differ from the file's; nothing without a path. False after a log line when not written.
  bool Save();
  size_t Size() const;
  /// Finds since Load (entries served from the cache).
  size_t Hits() const;

 private:
  using Key = std::tuple<std::string, uint64_t, uint64_t>;  // name, text hash, text bytes
  struct Entry {
    std::vector<uint32_t> spirv;
    bool used = false;
  };
  static Key KeyOf(const std::string& name, const std::string& text);
  std::string Serialize() const;

  mutable std::mutex mutex_;
  std::filesystem::path path_;
  std::string tag_;
  std::map<Key, Entry> entries_;
  size_t loaded_ = 0;
  size_t hits_ = 0;
  bool stored_ = false;
};

}  // namespace qv::vk
