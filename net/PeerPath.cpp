/*
 * Checks file names sent by a peer by their text alone, and turns an accepted one into a path
 * under a given folder. IsSafePeerPath allows subfolders and ResolvePeerPath builds on it;
 * IsPlainFileName allows one bare name and also demands valid UTF-8 without control characters.
 * Nothing is kept between calls.
 */
#include "net/PeerPath.h"

#include <string>

namespace qv::net {

bool IsSafePeerPath(std::string_view name) {
  if (name.empty() || name.front() == '/' || name.front() == '\\') return false;
  if (name.find(':') != std::string_view::npos || name.find('\0') != std::string_view::npos) return false;
  std::size_t start = 0;
  while (start <= name.size()) {
    std::size_t end = name.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = name.size();
    // Only a whole part counts: "a/.." is refused at its second part, while "a..b" passes.
    if (name.substr(start, end - start) == "..") return false;
    start = end + 1;
  }
  return true;
}

namespace {

/// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool IsValidUtf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    std::size_t length = 0;
    unsigned char low = 0x80, high = 0xBF;  // allowed range of the second byte
    if (c < 0x80) {
      ++i;
      continue;
    } else if (c >= 0xC2 && c <= 0xDF) {
      length = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      length = 3;
      // After E0 a second byte below A0 would be an overlong form, and after ED one above 9F a
      // surrogate.
      if (c == 0xE0) low = 0xA0;
      if (c == 0xED) high = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      length = 4;
      if (c == 0xF0) low = 0x90;
      if (c == 0xF4) high = 0x8F;
    } else {
      return false;
    }
    // A sequence cut off by the end of the text is refused before its missing bytes are read.
    if (i + length > text.size()) return false;
    for (std::size_t k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if (next < (k == 1 ? low : 0x80) || next > (k == 1 ? high : 0xBF)) return false;
    }
    i += length;
  }
  return true;
}

}  // namespace

bool IsPlainFileName(std::string_view name) {
  if (name.empty() || name.find_first_of("/\\:") != std::string_view::npos) return false;
  if (name.find("..") != std::string_view::npos) return false;
  for (char c : name) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return false;
  }
  return IsValidUtf8(name);
}

std::optional<std::filesystem::path> ResolvePeerPath(const std::filesystem::path& folder, std::string_view name) {
  if (!IsSafePeerPath(name)) return std::nullopt;
  std::string relative(name);
  for (char& c : relative) {
    // Makes the path split where IsSafePeerPath split it, also on platforms where "\" is an
    // ordinary character.
    if (c == '\\') c = '/';
  }
  return folder / std::filesystem::path(relative);
}

}  // namespace qv::net
