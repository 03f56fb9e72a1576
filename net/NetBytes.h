#pragma once
// The binary state channel's byte order: every multi-byte field little-endian, floats IEEE-754
// binary32. Writers append to a growable buffer; ByteReader reads one received packet and can
// never read past its end.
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

/// An object's pose, grown into the buffer in one step: a snapshot carries thousands of them.
inline void WriteObjectPose(Bytes& out, const ObjectPose& pose) {
  std::memcpy(detail::Extend(out, kObjectPoseBytes), &pose, kObjectPoseBytes);
}
/// A snapshot's object record: the pose and the visible byte (1 or 0).
inline void WriteObjectPose(Bytes& out, const ObjectPose& pose, bool visible) {
  std::uint8_t* at = detail::Extend(out, kObjectPoseBytes + 1);
  std::memcpy(at, &pose, kObjectPoseBytes);
  at[kObjectPoseBytes] = visible ? 1 : 0;
}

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

  /// An object's pose with one bounds check; a packet that ends inside it reads as the
  /// field-by-field reads would.
  ObjectPose ReadObjectPose() {
    if (left_ < kObjectPoseBytes) return ReadObjectPoseByFields();
    ObjectPose pose;
    std::memcpy(&pose, next_, kObjectPoseBytes);
    next_ += kObjectPoseBytes;
    left_ -= kObjectPoseBytes;
    return pose;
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
