#pragma once
// Reading members of JSON objects that came from outside (game.json, settings, the network):
// a member that is missing or of another kind counts as absent and yields the default, so no
// read ever throws.
#include <cmath>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace qv::json {

/// Deepest nesting of arrays and objects accepted in a JSON file read from disk. Parsing is
/// iterative, but copying, comparing, writing and destroying a value recurse once per level, so
/// a file nested a hundred thousand deep would overflow the stack later.
inline constexpr int kMaxFileJsonDepth = 256;

/// True when no array or object in `text` is nested deeper than `limit`. Brackets inside
/// strings do not count. Linear in the text, no allocation.
bool NestingWithin(std::string_view text, int limit);

/// Parses JSON text: text nested deeper than `maxDepth` is refused before parsing, and nothing
/// throws. On failure the result is a discarded value (`is_discarded()`) and `error`, when
/// given, says why: "JSON nested deeper than N", or "invalid JSON at byte N: ..." with the
/// parser's reason (malformed text, truncated text, invalid UTF-8 in a string).
nlohmann::json Parse(std::string_view text, int maxDepth, std::string* error = nullptr);

inline const nlohmann::json* Member(const nlohmann::json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

inline std::string ReadString(const nlohmann::json& object, const char* key, const std::string& fallback) {
  const auto* v = Member(object, key);
  return v && v->is_string() ? v->get<std::string>() : fallback;
}

inline bool ReadBool(const nlohmann::json& object, const char* key, bool fallback) {
  const auto* v = Member(object, key);
  return v && v->is_boolean() ? v->get<bool>() : fallback;
}

/// A finite number as an int (a fraction cut toward zero); nothing for another kind or a value
/// outside int's range.
inline std::optional<int> ToInt(const nlohmann::json& v) {
  if (!v.is_number()) return std::nullopt;
  if (v.is_number_integer()) {
    if (v.is_number_unsigned()) {
      auto u = v.get<uint64_t>();
      return u <= static_cast<uint64_t>(INT32_MAX) ? std::optional<int>(static_cast<int>(u)) : std::nullopt;
    }
    auto i = v.get<int64_t>();
    return i >= INT32_MIN && i <= INT32_MAX ? std::optional<int>(static_cast<int>(i)) : std::nullopt;
  }
  double d = v.get<double>();
  if (!std::isfinite(d) || d < INT32_MIN || d > INT32_MAX) return std::nullopt;
  return static_cast<int>(d);
}

/// A finite number; a fraction is cut toward zero, a value outside int's range is absent.
inline int ReadInt(const nlohmann::json& object, const char* key, int fallback) {
  const auto* v = Member(object, key);
  return v ? ToInt(*v).value_or(fallback) : fallback;
}

/// A finite number; anything else is absent.
inline double ReadNumber(const nlohmann::json& object, const char* key, double fallback) {
  const auto* v = Member(object, key);
  if (!v || !v->is_number()) return fallback;
  double d = v->get<double>();
  return std::isfinite(d) ? d : fallback;
}

}  // namespace qv::json
