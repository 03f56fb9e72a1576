#pragma once
// Reading the numbers of peers' messages: player ids are 1 to kMaxPlayerId, net ids, owners and
// level sequences unsigned 32-bit. A number outside that range counts as absent, like a member
// of another JSON type, so it never wraps round to some other id.
#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>

#include "app/core/Json.h"

namespace qv::net {

/// An integer from 0 to 2^32 - 1; nothing for anything else (fractions included).
inline std::optional<std::uint32_t> ToUint32(const nlohmann::json& v) {
  if (!v.is_number_integer()) return std::nullopt;
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    if (u > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    return static_cast<std::uint32_t>(u);
  }
  const auto i = v.get<std::int64_t>();
  if (i < 0 || i > static_cast<std::int64_t>(std::numeric_limits<std::uint32_t>::max())) return std::nullopt;
  return static_cast<std::uint32_t>(i);
}

inline std::uint32_t ReadUint32(const nlohmann::json& object, const char* key, std::uint32_t fallback) {
  const auto* v = json::Member(object, key);
  return v ? ToUint32(*v).value_or(fallback) : fallback;
}

/// Player ids: the host is 1, clients 2 and up. State packets carry them in 16 bits, so no
/// game has a player beyond this one, and a message naming another number names nobody.
inline constexpr std::uint32_t kMaxPlayerId = 65535;

/// A value that is an integer from 1 to kMaxPlayerId; anything else is absent.
inline bool ReadPlayerId(const nlohmann::json& element, std::int32_t& id) {
  const auto value = ToUint32(element);
  if (!value || *value < 1 || *value > kMaxPlayerId) return false;
  id = static_cast<std::int32_t>(*value);
  return true;
}

/// The member `key` as a player id; nothing when it is absent or not one.
inline std::optional<std::int32_t> ReadPlayerIdMember(const nlohmann::json& object, const char* key) {
  std::int32_t id = 0;
  const auto* v = json::Member(object, key);
  if (!v || !ReadPlayerId(*v, id)) return std::nullopt;
  return id;
}

}  // namespace qv::net
