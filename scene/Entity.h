#pragma once
// Entity identifiers of the scene registry: 32 bits, a 20-bit index into the registry's slots
// and a 12-bit version that is bumped whenever the slot is released, so a stale identifier
// never names the entity that later reuses its slot.
#include <cstdint>

namespace qv {

enum class Entity : std::uint32_t {};

inline constexpr std::uint32_t kEntityIndexBits = 20;
inline constexpr std::uint32_t kEntityIndexMask = (1u << kEntityIndexBits) - 1;  // 0xFFFFF
inline constexpr std::uint32_t kEntityVersionMask = 0xFFFu;

/// The identifier that names no entity: every bit set. Live entities never use the all-ones
/// index, so at most kEntityIndexMask (1,048,575) entities exist at once.
inline constexpr Entity kNullEntity{0xFFFFFFFFu};

constexpr std::uint32_t EntityIndex(Entity e) { return static_cast<std::uint32_t>(e) & kEntityIndexMask; }
constexpr std::uint32_t EntityVersion(Entity e) { return static_cast<std::uint32_t>(e) >> kEntityIndexBits; }
constexpr Entity MakeEntity(std::uint32_t index, std::uint32_t version) {
  return Entity{(index & kEntityIndexMask) | ((version & kEntityVersionMask) << kEntityIndexBits)};
}
/// True for any identifier whose index bits are all set, whatever its version.
constexpr bool IsNull(Entity e) { return EntityIndex(e) == kEntityIndexMask; }

}  // namespace qv
