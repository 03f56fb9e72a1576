// The pipeline cache the Vulkan renderer keeps in the data folder: a whole file of this device is
// used; a damaged, foreign or stale one is ignored with a log line and replaced by a good one.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/CaptureStderr.h"
#include "tests/support/TempDir.h"
#include "vk/DiskCaches.h"

namespace qv::vk {
namespace {

// The UUID bytes run 1, 4, 7 up to 46, all different, so a shifted or partial comparison cannot
// match by chance.
VkPhysicalDeviceProperties Device() {
  VkPhysicalDeviceProperties properties{};
  properties.vendorID = 0x10005;
  properties.deviceID = 0x0000;
  for (uint32_t i = 0; i < VK_UUID_SIZE; ++i) properties.pipelineCacheUUID[i] = static_cast<uint8_t>(i * 3 + 1);
  return properties;
}

// What a driver returns from vkGetPipelineCacheData: its header, then its own bytes.
std::string DriverData(const VkPhysicalDeviceProperties& device) {
  // The header is 32 bytes: four 32-bit words, the first holding that length, then the 16-byte
  // UUID.
  std::string data(16 + VK_UUID_SIZE, '\0');
  const uint32_t header[4] = {16 + VK_UUID_SIZE, VK_PIPELINE_CACHE_HEADER_VERSION_ONE, device.vendorID,
                              device.deviceID};
  std::memcpy(data.data(), header, sizeof(header));
  std::memcpy(data.data() + 16, device.pipelineCacheUUID, VK_UUID_SIZE);
  return data + "compiled pipelines";
}

TEST(PipelineCacheFile, AWholeFileOfThisDeviceIsUsedAndAnythingElseIgnoredWithALogLine) {
  test::TempDir dir;
  const std::filesystem::path path = dir / kPipelineCacheFileName;
  const VkPhysicalDeviceProperties device = Device();
  const std::string good = DriverData(device);
  ASSERT_TRUE(WritePipelineCacheFile(path, good));
  // The bytes as they lie on disk; the damaged cases below are cut from or altered in this copy.
  const std::string sealed = test::TempDir::Read(path);
  EXPECT_FALSE(std::filesystem::exists(dir / (std::string(kPipelineCacheFileName) + ".tmp")));

  // Changes one property of a copy of the device and seals the result afresh. The seal is
  // therefore intact, and only the comparison with the device can refuse the file.
  auto foreign = [&](const std::function<void(VkPhysicalDeviceProperties&)>& change) {
    VkPhysicalDeviceProperties other = device;
    change(other);
    return SealCacheFile("QVPC", DriverData(other));
  };
  std::string flipped = sealed;
  // Flipping one bit keeps the length, so the file fails on its checksum and not as truncated.
  flipped.back() ^= 0x40;
  std::string oldHeader = good;
  // Byte 4 is the low byte of the header's second word on a little-endian machine, which turns
  // version 1 into 2.
  oldHeader[4] = 2;
  struct Case {
    const char* name;
    std::string file;
    const char* logged;  // null: nothing logged
  };
  // The last case seals only 20 bytes of driver data whose first word still says 32, so the seal
  // holds but the header is incomplete. An empty file text means that no file is written at all.
  const Case cases[] = {
      {"missing", "", nullptr},
      {"too short", sealed.substr(0, 10), "is damaged (too short)"},
      {"cut off", sealed.substr(0, sealed.size() - 5), "is damaged (truncated)"},
      {"a changed byte", flipped, "is damaged (checksum mismatch)"},
      {"another program's file", "PNG" + sealed.substr(3), "is damaged (not a cache file)"},
      {"another GPU", foreign([](auto& p) { p.deviceID = 7; }), "not used (made for another GPU)"},
      {"another vendor", foreign([](auto& p) { p.vendorID = 0x10DE; }), "not used (made for another GPU)"},
      {"another driver", foreign([](auto& p) { p.pipelineCacheUUID[5] ^= 1; }), "not used (made for another driver)"},
      {"another header version", SealCacheFile("QVPC", oldHeader), "not used (made for another header version)"},
      {"a header shorter than it says", SealCacheFile("QVPC", good.substr(0, 20)), "(made for a damaged header)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The previous round ended by writing a good file; without this removal the "missing" case
    // would depend on its place in the table.
    std::filesystem::remove(path);
    if (!c.file.empty()) dir.Write(kPipelineCacheFileName, c.file);
    // Declared outside the block so that the result outlives the capture, which covers the read
    // alone.
    std::string data;
    {
      test::CaptureStderr err;
      data = ReadPipelineCacheFile(path, device);
      if (c.logged) {
        EXPECT_NE(err.Text().find(c.logged), std::string::npos) << err.Text();
        EXPECT_NE(err.Text().find(path.string()), std::string::npos) << err.Text();
      } else {
        // A missing file is no fault, so it must leave the log silent.
        EXPECT_EQ(err.Text(), "");
      }
    }
    // Refused and missing files give the same empty result; only the log tells them apart.
    EXPECT_EQ(data, "");
    // The run's own data replaces it.
    ASSERT_TRUE(WritePipelineCacheFile(path, good));
    // Reading gives back exactly the driver's bytes, without the seal, whatever file lay there
    // before.
    EXPECT_EQ(ReadPipelineCacheFile(path, device), good);
  }
}

}  // namespace
}  // namespace qv::vk
