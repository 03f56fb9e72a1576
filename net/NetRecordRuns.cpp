#include "net/NetRecordRuns.h"

#include <cstring>

#include "net/NetBytes.h"

namespace qv::net {

namespace detail {

void PackSnapshotRecordsPortable(std::uint8_t* out, const ObjectPose* poses, const bool* visible, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i, out += kObjectPoseBytes + 1) {
    std::memcpy(out, poses + i, kObjectPoseBytes);
    out[kObjectPoseBytes] = visible[i] ? 1 : 0;
  }
}

void UnpackSnapshotRecordsPortable(const std::uint8_t* in, std::size_t n, ObjectPose* poses, bool* visible) {
  if (!visible) {
    for (std::size_t i = 0; i < n; ++i, in += kObjectPoseBytes + 1) std::memcpy(poses + i, in, kObjectPoseBytes);
    return;
  }
  for (std::size_t i = 0; i < n; ++i, in += kObjectPoseBytes + 1) {
    std::memcpy(poses + i, in, kObjectPoseBytes);
    visible[i] = in[kObjectPoseBytes] != 0;
  }
}

bool WideRecordCopyAvailable() {
  static const bool available =
      __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512vbmi");
  return available;
}

}  // namespace detail

namespace {
using PackFunction = void (*)(std::uint8_t*, const ObjectPose*, const bool*, std::size_t);
using UnpackFunction = void (*)(const std::uint8_t*, std::size_t, ObjectPose*, bool*);

PackFunction ChosenPack() {
  static const PackFunction chosen =
      detail::WideRecordCopyAvailable() ? detail::PackSnapshotRecordsWide : detail::PackSnapshotRecordsPortable;
  return chosen;
}
UnpackFunction ChosenUnpack() {
  static const UnpackFunction chosen =
      detail::WideRecordCopyAvailable() ? detail::UnpackSnapshotRecordsWide : detail::UnpackSnapshotRecordsPortable;
  return chosen;
}
}  // namespace

void PackSnapshotRecords(std::uint8_t* out, const ObjectPose* poses, const bool* visible, std::size_t n) {
  ChosenPack()(out, poses, visible, n);
}

void UnpackSnapshotRecords(const std::uint8_t* in, std::size_t n, ObjectPose* poses, bool* visible) {
  ChosenUnpack()(in, n, poses, visible);
}

}  // namespace qv::net
