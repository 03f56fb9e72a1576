#pragma once
// Reading the numbers of peers' messages: player ids are signed 32-bit, net ids, owners and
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

/// An array element that is an integer in the range of a player id; anything else is absent.
inline bool ReadPlayerId(const nlohmann::json& element, std::int32_t& id) {
  if (!element.is_number_integer()) return false;
  const auto value = json::ToInt(element);
  if (!value) return false;
  id = *value;
  return true;
}

}  // namespace qv::net
