/*
 * Converts between packed records and separate pose and flag arrays, one record at a time, using
 * memcpy because a record's pose may start at any alignment.
 */
#include "net/NetRecordRuns.h"

#include <cstring>

#include "net/NetBytes.h"

namespace qv::net {

void PackSnapshotRecords(std::uint8_t* out, const ObjectPose* poses, const bool* visible, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i, out += kObjectPoseBytes + 1) {
    std::memcpy(out, poses + i, kObjectPoseBytes);
    out[kObjectPoseBytes] = visible[i] ? 1 : 0;
  }
}

void UnpackSnapshotRecords(const std::uint8_t* in, std::size_t n, ObjectPose* poses, bool* visible) {
  if (!visible) {
    for (std::size_t i = 0; i < n; ++i, in += kObjectPoseBytes + 1) std::memcpy(poses + i, in, kObjectPoseBytes);
    return;
  }
  for (std::size_t i = 0; i < n; ++i, in += kObjectPoseBytes + 1) {
    std::memcpy(poses + i, in, kObjectPoseBytes);
    // Compared, not copied: a bool holding a byte such as 2 would be undefined.
    visible[i] = in[kObjectPoseBytes] != 0;
  }
}

}  // namespace qv::net
