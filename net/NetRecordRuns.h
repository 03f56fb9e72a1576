#pragma once
// Copies between a run of snapshot records as the wire carries them (33 bytes: the pose's 32 and
// the visible byte) and dense arrays of poses and visible flags: the state channel's bulk copies.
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

}  // namespace qv::net
