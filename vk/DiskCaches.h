#pragma once
// What the Vulkan renderer keeps in the player's data folder between runs so that the next
// start-up skips work: the driver's pipeline cache. The file is only ever a speed-up: a
// missing, damaged or foreign file is ignored (with a log line) and replaced by a new one at
// shutdown, written atomically.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "vk/VulkanImpl.h"

namespace qv::vk {

inline constexpr const char* kPipelineCacheFileName = "vulkan_pipeline_cache.bin";

/// Largest cache file read (bytes); a larger one counts as damaged.
inline constexpr uint64_t kMaxCacheFileBytes = 256ull << 20;

/// `payload` in the envelope of the file: a 4-byte magic, a format version, the payload's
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

}  // namespace qv::vk
