/*
 * Converts between bytes and Base64 by moving groups of three bytes and four characters through a
 * 24-bit integer. The encoder pads a short last group with "="; the decoder strips padding first,
 * so both padding rules share one loop and one treatment of the tail. Empty input gives empty
 * output, not a failure.
 */
#include "app/core/Base64.h"

namespace qv {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

std::string Base64Encode(std::span<const uint8_t> bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  for (size_t i = 0; i < bytes.size(); i += 3) {
    // Missing bytes count as zero: 0x4D 0x61 becomes 0x4D6100, whose six-bit parts 19, 22 and 4
    // give "TWE", then "=".
    uint32_t n = static_cast<uint32_t>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) n |= static_cast<uint32_t>(bytes[i + 1]) << 8;
    if (i + 2 < bytes.size()) n |= bytes[i + 2];
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += i + 1 < bytes.size() ? kAlphabet[(n >> 6) & 63] : '=';
    out += i + 2 < bytes.size() ? kAlphabet[n & 63] : '=';
  }
  return out;
}

std::optional<std::vector<uint8_t>> Base64Decode(std::string_view text, Base64Padding padding) {
  // Both rules come down to the characters before the padding, with the count of the last group.
  size_t pad = 0;
  if (padding == Base64Padding::kRequired) {
    // At most two "=" are stripped under this rule; a third stays in the text and fails in Value.
    if (text.size() % 4 != 0) return std::nullopt;
    while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
  } else {
    while (pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
  }
  text.remove_suffix(pad);
  const size_t tail = text.size() % 4;
  // One character carries 6 bits, too few for a byte.
  if (tail == 1) return std::nullopt;
  std::vector<uint8_t> out;
  out.reserve(text.size() / 4 * 3 + 2);
  uint32_t bits = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const int v = Value(text[i]);
    if (v < 0) return std::nullopt;
    bits = (bits << 6) | static_cast<uint32_t>(v);
    if (i % 4 == 3) {
      out.push_back(static_cast<uint8_t>(bits >> 16));
      out.push_back(static_cast<uint8_t>(bits >> 8));
      out.push_back(static_cast<uint8_t>(bits));
      bits = 0;
    }
  }
  // The bits under the padding must be zero where the text is checked exactly: otherwise two
  // texts would decode to the same bytes.
  const uint32_t spare = tail == 2 ? (bits & 0xF) : tail == 3 ? (bits & 0x3) : 0;
  if (padding == Base64Padding::kRequired && spare != 0) return std::nullopt;
  if (tail == 2) out.push_back(static_cast<uint8_t>(bits >> 4));
  // Three characters hold 18 bits, two of them spare: "TWE" gives 0x13584, and shifts by 10 and 2
  // return 0x4D and 0x61.
  if (tail == 3) {
    out.push_back(static_cast<uint8_t>(bits >> 10));
    out.push_back(static_cast<uint8_t>(bits >> 2));
  }
  return out;
}

}  // namespace qv
