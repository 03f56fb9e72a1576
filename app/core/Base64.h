#pragma once
// Standard Base64 (RFC 4648 alphabet, no line breaks): the updater's digests, keys and
// signatures, and the `data:` URIs inside glTF files.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qv {

/// Padded with "=".
std::string Base64Encode(std::span<const uint8_t> bytes);

/// How a decoder treats the end of the text.
enum class Base64Padding {
  /// Exactly padded: the length a multiple of 4, "=" only in the last two places, zero bits under
  /// the padding (what signatures and digests are checked against).
  kRequired,
  /// Trailing "=" optional and ignored, as writers of glTF `data:` URIs differ here; a length that
  /// leaves one character over still fails.
  kOptional,
};

/// The bytes of a Base64 text; nothing when it is not Base64 under that padding rule (any
/// character outside the alphabet fails either way).
std::optional<std::vector<uint8_t>> Base64Decode(std::string_view text, Base64Padding padding);

}  // namespace qv
