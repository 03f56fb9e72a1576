#pragma once
// Copies between a run of snapshot records as the wire carries them (33 bytes: the pose's 32 and
// the visible byte) and dense arrays of poses and visible flags. A snapshot carries thousands of
// records, so these are the state channel's bulk copies: one portable way, and one with 64-byte
// lanes chosen at run time where the processor has them. Both give the same bytes.
#include <cstddef>
#include <cstdint>

namespace qv::net {

struct ObjectPose;

/// Snapshot records of `n` poses and their visible flags (written 1 or 0), in order, into `out`,
/// which has room for 33 x `n` bytes. The buffers may have any alignment and must not overlap.
void PackSnapshotRecords(std::uint8_t* out, const ObjectPose* poses, const bool* visible, std::size_t n);
/// `n` snapshot records from `in` (33 x `n` bytes) into `poses` and, unless null, their visible
/// flags (a byte other than 0 counts as visible) into `visible`.
void UnpackSnapshotRecords(const std::uint8_t* in, std::size_t n, ObjectPose* poses, bool* visible);

namespace detail {
/// The two ways, for tests that compare them; the functions above pick one once.
void PackSnapshotRecordsPortable(std::uint8_t* out, const ObjectPose* poses, const bool* visible, std::size_t n);
void UnpackSnapshotRecordsPortable(const std::uint8_t* in, std::size_t n, ObjectPose* poses, bool* visible);
/// The processor runs the 64-byte-lane way (AVX-512 with byte permutes).
bool WideRecordCopyAvailable();
/// Only where `WideRecordCopyAvailable()`.
void PackSnapshotRecordsWide(std::uint8_t* out, const ObjectPose* poses, const bool* visible, std::size_t n);
void UnpackSnapshotRecordsWide(const std::uint8_t* in, std::size_t n, ObjectPose* poses, bool* visible);
}  // namespace detail

}  // namespace qv::net
