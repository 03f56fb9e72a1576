#pragma once
// Standard Base64 (RFC 4648 alphabet, "=" padding, no line breaks).
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace qv::update {

std::string Base64Encode(std::span<const uint8_t> bytes);

/// The bytes of a padded Base64 text; nothing when it is not exactly that (wrong length, a
/// character outside the alphabet, padding in the middle, non-zero bits under the padding).
std::optional<std::vector<uint8_t>> Base64Decode(const std::string& text);

}  // namespace qv::update
