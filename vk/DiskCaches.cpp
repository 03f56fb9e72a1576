/*
 * Keeps the driver's pipeline cache data on disk inside a checked envelope. Reading takes the
 * file's bytes through the envelope check and then the driver header check, and an empty result
 * tells the caller to start without old data. Writing seals the data first and compares the sealed
 * bytes with the file. Sealing and opening must agree on the order and width of the fields, which
 * are stored in the machine's own byte order.
 */
#include "vk/DiskCaches.h"

#include <cstring>

#include "app/core/Log.h"
#include "app/core/UserData.h"
#include "platform/Files.h"
#include "vk/FrameRules.h"

namespace qv::vk {
namespace {

// Has to change with the envelope's layout, so that older files are refused instead of misread.
constexpr uint32_t kEnvelopeVersion = 1;
// Magic, version, payload length and checksum: 24 bytes without padding, as each field is appended
// on its own.
constexpr size_t kEnvelopeBytes = 4 + 4 + 8 + 8;
constexpr std::string_view kPipelineMagic = "QVPC";
// The part of VkPipelineCacheHeaderVersionOne every driver writes first.
constexpr size_t kDriverHeaderBytes = 16 + VK_UUID_SIZE;

template <typename T>
void Put(std::string& out, T value) {
  // Copies the value's raw bytes, so the type passed decides the field's width in the file.
  out.append(reinterpret_cast<const char*>(&value), sizeof(value));
}

// Reads little pieces off the front of a byte string; once a read runs past the end every
// later read fails too.
struct Reader {
  // Only a view: the bytes read from must outlive the reader and the pieces it returns.
  std::string_view bytes;
  bool ok = true;
  template <typename T>
  T Get() {
    T value{};
    if (!ok || bytes.size() < sizeof(T)) {
      ok = false;
      return value;
    }
    // Copied rather than cast, since the front of the view need not be aligned for T.
    std::memcpy(&value, bytes.data(), sizeof(T));
    bytes.remove_prefix(sizeof(T));
    return value;
  }
  std::string_view Take(uint64_t count) {
    if (!ok || bytes.size() < count) {
      ok = false;
      return {};
    }
    std::string_view piece = bytes.substr(0, count);
    bytes.remove_prefix(count);
    return piece;
  }
};

// The file's bytes; false without a log line when there is none, with one when it cannot be read.
bool ReadCacheBytes(const std::filesystem::path& path, std::string& bytes, const char* what) {
  std::error_code ec;
  // The error_code overload does not throw; a failed query counts as no file.
  if (!std::filesystem::exists(path, ec)) return false;
  std::string error;
  if (!platform::ReadRegularFile(path, bytes, kMaxCacheFileBytes, &error)) {
    Log(kLogWarn, "Vulkan: the %s %s could not be read (%s); starting a new one", what, path.string().c_str(),
        error.empty() ? "not a regular file or too large" : error.c_str());
    return false;
  }
  return true;
}

}  // namespace

std::string SealCacheFile(std::string_view magic, std::string_view payload) {
  std::string out(magic.substr(0, 4));
  Put(out, kEnvelopeVersion);
  // The cast fixes the field at 8 bytes whatever the size of size_t.
  Put(out, static_cast<uint64_t>(payload.size()));
  Put(out, Fnv1a(payload.data(), payload.size()));
  out.append(payload);
  return out;
}

bool OpenCacheFile(std::string_view magic, std::string_view file, std::string& payload, std::string& reason) {
  // Once this passes, the four header reads below cannot run short, so the reader's ok flag needs
  // no test.
  if (file.size() < kEnvelopeBytes) {
    reason = "too short";
    return false;
  }
  Reader in{file};
  if (in.Take(4) != magic.substr(0, 4)) {
    reason = "not a cache file";
    return false;
  }
  if (in.Get<uint32_t>() != kEnvelopeVersion) {
    reason = "another format version";
    return false;
  }
  const uint64_t length = in.Get<uint64_t>();
  const uint64_t checksum = in.Get<uint64_t>();
  // Extra bytes are refused as well as missing ones: a length of 100 fits a file of exactly 124
  // bytes.
  if (in.bytes.size() != length) {
    reason = "truncated";
    return false;
  }
  if (Fnv1a(in.bytes.data(), in.bytes.size()) != checksum) {
    reason = "checksum mismatch";
    return false;
  }
  // Reached only after every check, so a refused file leaves the caller's payload untouched.
  payload.assign(in.bytes);
  return true;
}

std::string PipelineCacheMismatch(std::string_view data, const VkPhysicalDeviceProperties& properties) {
  Reader in{data};
  const uint32_t headerBytes = in.Get<uint32_t>();
  const uint32_t version = in.Get<uint32_t>();
  const uint32_t vendor = in.Get<uint32_t>();
  const uint32_t device = in.Get<uint32_t>();
  const std::string_view uuid = in.Take(VK_UUID_SIZE);
  // Comes before the other tests because a short read leaves zeros and an empty uuid view, which
  // memcmp must not be given. The stated header length has to lie between 32 and the size of the
  // data.
  if (!in.ok || headerBytes < kDriverHeaderBytes || headerBytes > data.size()) return "a damaged header";
  if (version != VK_PIPELINE_CACHE_HEADER_VERSION_ONE) return "another header version";
  if (vendor != properties.vendorID || device != properties.deviceID) return "another GPU";
  if (std::memcmp(uuid.data(), properties.pipelineCacheUUID, VK_UUID_SIZE) != 0) return "another driver";
  return {};
}

std::string ReadPipelineCacheFile(const std::filesystem::path& path, const VkPhysicalDeviceProperties& properties) {
  std::string bytes, data, reason;
  if (!ReadCacheBytes(path, bytes, "pipeline cache")) return {};
  if (!OpenCacheFile(kPipelineMagic, bytes, data, reason)) {
    Log(kLogWarn, "Vulkan: the pipeline cache %s is damaged (%s); starting a new one", path.string().c_str(),
        reason.c_str());
    return {};
  }
  reason = PipelineCacheMismatch(data, properties);
  if (!reason.empty()) {
    Log(kLogInfo, "Vulkan: the pipeline cache %s is not used (made for %s); starting a new one", path.string().c_str(),
        reason.c_str());
    return {};
  }
  return data;
}

bool WritePipelineCacheFile(const std::filesystem::path& path, std::string_view data) {
  const std::string sealed = SealCacheFile(kPipelineMagic, data);
  std::string current;
  // Comparing the sealed bytes, not just the payload, means a file with a damaged envelope is
  // replaced too. A failed read also leads on to the write.
  if (platform::ReadRegularFile(path, current, kMaxCacheFileBytes) && current == sealed) return true;
  return SaveBytesAtomic(path, sealed);
}

}  // namespace qv::vk
