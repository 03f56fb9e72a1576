// Snapshot records copied in bulk must give exactly the bytes (and read back exactly the fields)
// that the field-by-field writers and reads give, at every count and buffer alignment, touching
// nothing outside their buffers.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <random>
#include <vector>

#include "net/NetBytes.h"
#include "net/NetRecordRuns.h"

namespace qv {
namespace {

// Around the edges of 64-byte lines and 64-record groups, and a big run.
constexpr std::size_t kCounts[] = {0, 1, 2, 3, 4, 5, 6, 31, 32, 33, 63, 64, 65, 66, 67, 127, 128, 129, 130, 131, 1000};
// Byte offsets of the record buffer from a 64-byte boundary.
constexpr std::size_t kRecordOffsets[] = {0, 1, 15, 16, 31, 32, 33, 47, 63};
// Byte offsets of the pose array (poses are 4-byte aligned) and the flag array.
constexpr std::size_t kPoseOffsets[] = {0, 4, 16, 28, 32, 48, 60};

constexpr std::uint8_t kGuard = 0xA5;
constexpr std::size_t kGuardBytes = 80;

/// A buffer of `size` bytes at `offset` from a 64-byte boundary, with guard bytes on both sides.
struct Guarded {
  std::vector<std::uint8_t> storage;
  std::uint8_t* data;
  std::size_t size;

  Guarded(std::size_t offset, std::size_t bytes) : storage(bytes + offset + 2 * kGuardBytes + 64, kGuard), size(bytes) {
    const auto base = reinterpret_cast<std::uintptr_t>(storage.data()) + kGuardBytes;
    data = reinterpret_cast<std::uint8_t*>((base + 63) / 64 * 64 + offset);
  }
  /// No byte outside the buffer changed.
  bool GuardsIntact() const {
    for (const std::uint8_t* at = storage.data(); at < data; ++at) {
      if (*at != kGuard) return false;
    }
    for (const std::uint8_t* at = data + size; at < storage.data() + storage.size(); ++at) {
      if (*at != kGuard) return false;
    }
    return true;
  }
};

/// Input bytes (received records, or poses and flags to send) at `offset` from a 64-byte
/// boundary, ending exactly where their allocation ends: a read past them is a fault under the
/// address sanitizer.
struct Received {
  void* storage;
  std::uint8_t* data;

  template <class Byte>
  Received(std::size_t offset, const std::vector<Byte>& bytes)
      : storage(::operator new (offset + bytes.size(), std::align_val_t{64})),
        data(static_cast<std::uint8_t*>(storage) + offset) {
    if (!bytes.empty()) std::memcpy(data, bytes.data(), bytes.size());
  }
  Received(const Received&) = delete;
  Received& operator=(const Received&) = delete;
  ~Received() { ::operator delete (storage, std::align_val_t{64}); }
};

TEST(NetRecordRuns, PacksTheFieldByFieldBytesAtAnyCountAndAlignment) {
  std::mt19937 random(7);
  for (const std::size_t count : kCounts) {
    // Any bit pattern at all (NaNs, infinities, denormals included) and either flag.
    std::vector<std::uint8_t> poseBytes(count * net::kObjectPoseBytes);
    for (std::uint8_t& b : poseBytes) b = static_cast<std::uint8_t>(random());
    std::vector<char> flags(count);
    for (char& f : flags) f = (random() & 1) != 0;

    net::Bytes expected;
    for (std::size_t i = 0; i < count; ++i) {
      net::ObjectPose pose;
      std::memcpy(&pose, poseBytes.data() + i * net::kObjectPoseBytes, net::kObjectPoseBytes);
      net::Write32(expected, pose.netId);
      net::WriteVec3(expected, pose.position);
      net::WriteQuat(expected, pose.rotation);
      net::WriteU8(expected, flags[i] ? 1 : 0);
    }

    for (const std::size_t poseOffset : kPoseOffsets) {
      const Received poses(poseOffset, poseBytes), visible(poseOffset / 4, flags);
      for (const std::size_t recordOffset : kRecordOffsets) {
        SCOPED_TRACE(testing::Message() << count << " records at offset " << recordOffset << ", poses at offset "
                                        << poseOffset);
        Guarded out(recordOffset, count * (net::kObjectPoseBytes + 1));
        net::PackSnapshotRecords(out.data, reinterpret_cast<const net::ObjectPose*>(poses.data),
                                 reinterpret_cast<const bool*>(visible.data), count);
        ASSERT_TRUE(std::equal(expected.begin(), expected.end(), out.data));
        ASSERT_TRUE(out.GuardsIntact());
      }
    }
  }
}

TEST(NetRecordRuns, UnpacksAsTheFieldReadsAtAnyCountAndAlignment) {
  std::mt19937 random(11);
  for (const std::size_t count : kCounts) {
    // Visible bytes as a peer may send them: not only 0 and 1.
    std::vector<std::uint8_t> records(count * (net::kObjectPoseBytes + 1));
    for (std::uint8_t& b : records) b = static_cast<std::uint8_t>(random());
    for (std::size_t i = 0; i < count; i += 3) records[i * (net::kObjectPoseBytes + 1) + net::kObjectPoseBytes] = 0;

    std::vector<net::ObjectPose> expectedPoses(count);
    std::vector<char> expectedVisible(count);
    net::ByteReader reader(records.data(), records.size());
    for (std::size_t i = 0; i < count; ++i) {
      expectedPoses[i].netId = reader.ReadU32();
      expectedPoses[i].position = reader.ReadVec3();
      expectedPoses[i].rotation = reader.ReadQuat();
      expectedVisible[i] = reader.ReadU8() != 0;
    }

    for (const std::size_t recordOffset : kRecordOffsets) {
      const Received in(recordOffset, records);
      for (const std::size_t poseOffset : kPoseOffsets) {
        for (const bool withVisible : {true, false}) {
          SCOPED_TRACE(testing::Message() << count << " records at offset " << recordOffset << ", poses at offset "
                                          << poseOffset << ", flags " << withVisible);
          Guarded poses(poseOffset, count * net::kObjectPoseBytes), visible(poseOffset / 4 + 1, count);
          net::UnpackSnapshotRecords(in.data, count, reinterpret_cast<net::ObjectPose*>(poses.data),
                                     withVisible ? reinterpret_cast<bool*>(visible.data) : nullptr);
          // Bit for bit: a NaN's payload must come through too.
          if (count > 0) {
            ASSERT_EQ(std::memcmp(poses.data, expectedPoses.data(), poses.size), 0);
          }
          for (std::size_t i = 0; i < count && withVisible; ++i) {
            ASSERT_EQ(visible.data[i], expectedVisible[i] ? 1 : 0) << "record " << i;
          }
          ASSERT_TRUE(poses.GuardsIntact());
          ASSERT_TRUE(visible.GuardsIntact());
          if (!withVisible) {
            for (std::size_t i = 0; i < count; ++i) ASSERT_EQ(visible.data[i], kGuard);
          }
        }
      }
    }
  }
}

}  // namespace
}  // namespace qv
