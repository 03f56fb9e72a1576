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
#include <vector>

namespace qv::net {

using Bytes = std::vector<std::uint8_t>;

/// Bytes of one player state record (position, yaw, speed, flags, aim, aim pitch).
inline constexpr std::size_t kPlayerStateBytes = 26;
/// Flags of a player state record.
inline constexpr std::uint8_t kFlagGrounded = 1;
inline constexpr std::uint8_t kFlagCrouching = 2;
/// Client state only: the client has no player; its record carries the defaults.
inline constexpr std::uint8_t kFlagNoPlayer = 4;

namespace detail {
template <class T>
void Append(Bytes& out, T value) {
  static_assert(std::endian::native == std::endian::little, "the wire is little-endian");
  const std::size_t at = out.size();
  out.resize(at + sizeof(T));
  std::memcpy(out.data() + at, &value, sizeof(T));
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

  bool Ok() const { return ok_; }
  std::uint64_t Left() const { return left_; }

 private:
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
