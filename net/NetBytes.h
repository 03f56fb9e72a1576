#pragma once
// The binary state channel's byte order: every multi-byte field little-endian, floats IEEE-754
// binary32. Writers append to a growable buffer; ByteReader reads one received packet and can
// never read past its end.
#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <glm/gtc/quaternion.hpp>
#include <glm/vec3.hpp>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

#include "net/NetRecordRuns.h"

namespace qv::net {

namespace detail {
/// Leaves new elements of a resize uninitialised: every byte a writer adds is written at once
/// anyway, so zeroing it first would double a snapshot's stores.
template <class T>
struct UninitializedAllocator : std::allocator<T> {
  template <class U>
  struct rebind {
    using other = UninitializedAllocator<U>;
  };
  UninitializedAllocator() = default;
  template <class U>
  UninitializedAllocator(const UninitializedAllocator<U>&) noexcept {}
  template <class U>
  void construct(U* at) noexcept {
    ::new (static_cast<void*>(at)) U;
  }
  template <class U, class... Args>
  void construct(U* at, Args&&... args) {
    ::new (static_cast<void*>(at)) U(std::forward<Args>(args)...);
  }
};
}  // namespace detail

/// A packet being written. A growing resize, or a constructor given only a count, leaves the new
/// bytes unset for the caller to fill; lists, copies, inserts and push_back work as usual.
using Bytes = std::vector<std::uint8_t, detail::UninitializedAllocator<std::uint8_t>>;

/// Bytes of one player state record (position, yaw, speed, flags, aim, aim pitch).
inline constexpr std::size_t kPlayerStateBytes = 26;
/// Flags of a player state record.
inline constexpr std::uint8_t kFlagGrounded = 1;
inline constexpr std::uint8_t kFlagCrouching = 2;
/// Client state only: the client has no player; its record carries the defaults.
inline constexpr std::uint8_t kFlagNoPlayer = 4;

/// Bytes of one object's pose: net id, position, rotation. A snapshot's record adds the visible
/// byte.
inline constexpr std::size_t kObjectPoseBytes = 32;

/// One object's pose as the state channel carries it; laid out as on the wire, so it is copied
/// in and out whole.
struct ObjectPose {
  std::uint32_t netId = 0;
  glm::vec3 position{0.0f};
  glm::quat rotation{1.0f, 0.0f, 0.0f, 0.0f};  // x, y, z, w in memory
};

namespace detail {
static_assert(std::endian::native == std::endian::little, "the wire is little-endian");
// Poses are copied whole: glm's quaternion must hold x, y, z, w in that order, as the wire does.
static_assert(sizeof(glm::quat) == 16 && offsetof(glm::quat, x) == 0 && offsetof(glm::quat, w) == 12);
static_assert(sizeof(ObjectPose) == kObjectPoseBytes && offsetof(ObjectPose, position) == 4 &&
              offsetof(ObjectPose, rotation) == 16 && std::is_trivially_copyable_v<ObjectPose>);

/// Grows `out` by `n` bytes and gives where they start, for the caller to fill.
inline std::uint8_t* Extend(Bytes& out, std::size_t n) {
  const std::size_t at = out.size();
  out.resize(at + n);
  return out.data() + at;
}

template <class T>
void Append(Bytes& out, T value) {
  std::memcpy(Extend(out, sizeof(T)), &value, sizeof(T));
}
}  // namespace detail

inline void WriteU8(Bytes& out, std::uint8_t v) { out.push_back(v); }
inline void WriteU16(Bytes& out, std::uint16_t v) { detail::Append(out, v); }
inline void Write32(Bytes& out, std::uint32_t v) { detail::Append(out, v); }
inline void Write32(Bytes& out, float v) { detail::Append(out, v); }
inline void WriteVec3(Bytes& out, const glm::vec3& v) {
  Write32(out, v.x);
  Write32(out, v.y);
  Write32(out, v.z);
}
/// x, y, z, w: the wire's order, not glm's.
inline void WriteQuat(Bytes& out, const glm::quat& q) {
  Write32(out, q.x);
  Write32(out, q.y);
  Write32(out, q.z);
  Write32(out, q.w);
}

/// Writes a run of object records (poses, or snapshot records with the visible byte) through a
/// pointer into room grown once for the most the run may hold: a snapshot carries thousands, and
/// a size check and growth per record would cost more than the copy. A record is the pose's
/// fields as `Write32`, `WriteVec3` and `WriteQuat` put them, then for a snapshot the visible
/// byte (1 or 0). On `Finish` (or destruction) the buffer is cut
/// back to the records written, so a writer that skips unchanged objects may ask for room for
/// all of them. Nothing else may write to the buffer while the run is open.
class ObjectRecordWriter {
 public:
  /// Room for at most `most` records at the end of `out`; `withVisible` picks snapshot records
  /// (pose and visible byte, 33 bytes) over plain poses (32).
  ObjectRecordWriter(Bytes& out, std::size_t most, bool withVisible)
      : out_(out),
        stride_(withVisible ? kObjectPoseBytes + 1 : kObjectPoseBytes),
        start_(out.size()),
        next_(detail::Extend(out, most * stride_)),
        end_(next_ + most * stride_) {}
  ObjectRecordWriter(const ObjectRecordWriter&) = delete;
  ObjectRecordWriter& operator=(const ObjectRecordWriter&) = delete;
  ~ObjectRecordWriter() { Finish(); }

  /// No room for another record.
  bool Full() const { return next_ == end_; }
  /// Records written so far.
  std::size_t Count() const { return static_cast<std::size_t>(next_ - (out_.data() + start_)) / stride_; }

  /// A pose; only for a writer without the visible byte, and only while not `Full`.
  void Write(const ObjectPose& pose) {
    std::memcpy(next_, &pose, kObjectPoseBytes);
    next_ += kObjectPoseBytes;
  }
  /// A snapshot record; only for a writer with the visible byte, and only while not `Full`.
  void Write(const ObjectPose& pose, bool visible) {
    std::memcpy(next_, &pose, kObjectPoseBytes);
    next_[kObjectPoseBytes] = visible ? 1 : 0;
    next_ += kObjectPoseBytes + 1;
  }

  /// Snapshot records of `n` poses and their visible flags, in order, as `n` calls of the
  /// single-record `Write` would put them; only for a writer with the visible byte, and only with
  /// room for `n` more. A caller holding its records in arrays streams them this way.
  void Write(const ObjectPose* poses, const bool* visible, std::size_t n) {
    PackSnapshotRecords(next_, poses, visible, n);
    next_ += n * (kObjectPoseBytes + 1);
  }

  /// Cuts the buffer back to the records written; writing ends here.
  void Finish() {
    out_.resize(static_cast<std::size_t>(next_ - out_.data()));
    end_ = next_;
  }

 private:
  Bytes& out_;
  std::size_t stride_;
  std::size_t start_;
  std::uint8_t* next_;
  std::uint8_t* end_;
};

/// One object's pose, or one snapshot record (the pose and the visible byte, 1 or 0).
inline void WriteObjectPose(Bytes& out, const ObjectPose& pose) { ObjectRecordWriter(out, 1, false).Write(pose); }
inline void WriteObjectPose(Bytes& out, const ObjectPose& pose, bool visible) {
  ObjectRecordWriter(out, 1, true).Write(pose, visible);
}

/// A run of whole object records inside a received packet, checked against its end once.
class ObjectRecords {
 public:
  ObjectRecords(const std::uint8_t* data, std::size_t count, std::size_t stride)
      : data_(data), count_(count), stride_(stride) {}

  std::size_t Size() const { return count_; }
  /// Record `i` (below `Size()`)'s pose.
  ObjectPose Pose(std::size_t i) const {
    ObjectPose pose;
    std::memcpy(&pose, data_ + i * stride_, kObjectPoseBytes);
    return pose;
  }
  /// Record `i`'s visible byte as a flag; only for snapshot records.
  bool Visible(std::size_t i) const { return data_[i * stride_ + kObjectPoseBytes] != 0; }
  /// Every pose into `poses`, and for snapshot records every visible flag into `visible` (or
  /// nowhere when null); both hold `Size()`.
  void CopyOut(ObjectPose* poses, bool* visible) const {
    if (count_ == 0) return;
    if (stride_ == kObjectPoseBytes) {
      std::memcpy(poses, data_, count_ * kObjectPoseBytes);
    } else {
      UnpackSnapshotRecords(data_, count_, poses, visible);
    }
  }

 private:
  const std::uint8_t* data_;
  std::size_t count_;
  std::size_t stride_;
};

/// The aim amount as a byte: clamped to 0..1 (NaN counts as 0), times 255, truncated.
std::uint8_t AimByte(float aim);

/// A player state record without its id; `flags` as they go on the wire.
void WritePlayerState(Bytes& out, const glm::vec3& position, float yaw, float speed, std::uint8_t flags, float aim,
                      float aimPitch);
/// A uint16 player id followed by its state record, flags from grounded and crouching only.
void WritePlayerRecord(Bytes& out, std::uint16_t id, const glm::vec3& position, float yaw, float speed, bool grounded,
                       float aim, float aimPitch, bool crouching);

/// A read cursor over one received packet. A read that needs more bytes than are left gives 0,
/// does not advance and clears ok for good.
class ByteReader {
 public:
  ByteReader(const std::uint8_t* data, std::size_t size) : next_(data), left_(size) {}

  std::uint8_t ReadU8() { return Read<std::uint8_t>(); }
  std::uint16_t ReadU16() { return Read<std::uint16_t>(); }
  std::uint32_t ReadU32() { return Read<std::uint32_t>(); }
  float ReadF32() { return Read<float>(); }
  /// Component by component: a packet that ends inside gives the complete ones and zeros.
  glm::vec3 ReadVec3() {
    glm::vec3 v;
    v.x = ReadF32();
    v.y = ReadF32();
    v.z = ReadF32();
    return v;
  }
  /// x, y, z, w on the wire.
  glm::quat ReadQuat() {
    glm::quat q;
    q.x = ReadF32();
    q.y = ReadF32();
    q.z = ReadF32();
    q.w = ReadF32();
    return q;
  }

  /// The next `count` object records (snapshot records with the visible byte when
  /// `withVisible`), checked at once: gives the whole ones and reads past them. When the packet
  /// ends inside the run, what follows reads as the record-by-record reads would: the cut
  /// record's complete fields are read past and ok is cleared; it is not among those given.
  ObjectRecords ReadObjectRecords(std::size_t count, bool withVisible) {
    const std::size_t stride = withVisible ? kObjectPoseBytes + 1 : kObjectPoseBytes;
    const auto whole = static_cast<std::size_t>(std::min<std::uint64_t>(count, left_ / stride));
    const ObjectRecords records(next_, whole, stride);
    next_ += whole * stride;
    left_ -= whole * stride;
    if (whole < count) {
      ReadObjectPoseByFields();
      if (withVisible) ReadU8();
    }
    return records;
  }

  bool Ok() const { return ok_; }
  std::uint64_t Left() const { return left_; }

 private:
  ObjectPose ReadObjectPoseByFields() {
    ObjectPose pose;
    pose.netId = ReadU32();
    pose.position = ReadVec3();
    pose.rotation = ReadQuat();
    return pose;
  }

  template <class T>
  T Read() {
    if (left_ < sizeof(T)) {
      ok_ = false;
      return T{};
    }
    T value;
    std::memcpy(&value, next_, sizeof(T));
    next_ += sizeof(T);
    left_ -= sizeof(T);
    return value;
  }

  const std::uint8_t* next_;
  std::uint64_t left_;
  bool ok_ = true;
};

}  // namespace qv::net
