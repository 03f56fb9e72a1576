/*
 * Packs a player's state into the fixed 26-byte record shared by client packets and host
 * snapshots, where a 16-bit id goes in front.
 */
#include "net/NetBytes.h"

namespace qv::net {

std::uint8_t AimByte(float aim) {
  if (!(aim > 0.0f)) return 0;  // NaN too
  if (aim >= 1.0f) return 255;
  // Truncates: 0.5 gives 127, which the reader turns back into about 0.498.
  return static_cast<std::uint8_t>(aim * 255.0f);
}

void WritePlayerState(Bytes& out, const glm::vec3& position, float yaw, float speed, std::uint8_t flags, float aim,
                      float aimPitch) {
  // Order and widths (12 + 4 + 4 + 1 + 1 + 4 bytes) must match ReadPlayerState, as nothing in the
  // record marks its fields.
  WriteVec3(out, position);
  Write32(out, yaw);
  Write32(out, speed);
  WriteU8(out, flags);
  WriteU8(out, AimByte(aim));
  Write32(out, aimPitch);
}

void WritePlayerRecord(Bytes& out, std::uint16_t id, const glm::vec3& position, float yaw, float speed, bool grounded,
                       float aim, float aimPitch, bool crouching) {
  WriteU16(out, id);
  const auto flags = static_cast<std::uint8_t>((grounded ? kFlagGrounded : 0) | (crouching ? kFlagCrouching : 0));
  WritePlayerState(out, position, yaw, speed, flags, aim, aimPitch);
}

}  // namespace qv::net
