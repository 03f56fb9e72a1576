#pragma once
// Cutting UTF-8 text to a byte budget without leaving half a character behind.
#include <cstddef>
#include <string>
#include <string_view>

namespace qv {

/// The longest prefix of `text` of at most `maxBytes` bytes that does not end inside a UTF-8
/// sequence, so a cut never leaves half a character.
std::string CutUtf8(std::string_view text, std::size_t maxBytes);

}  // namespace qv
