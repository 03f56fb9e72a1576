#include "app/core/Utf8.h"

namespace qv {

std::string CutUtf8(std::string_view text, std::size_t maxBytes) {
  if (text.size() <= maxBytes) return std::string(text);
  auto continuation = [&](std::size_t i) { return (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80; };
  // A byte at `maxBytes` that continues a character means the cut would split it: step back to
  // that character's lead byte. A character is at most 4 bytes, so at most 3 steps; more
  // continuation bytes than that are not UTF-8 at all, and the text is cut where asked.
  std::size_t end = maxBytes;
  for (int steps = 0; steps < 3 && end > 0 && continuation(end); ++steps) --end;
  if (continuation(end)) end = maxBytes;
  return std::string(text.substr(0, end));
}

}  // namespace qv
