/*
 * Picks a playback device by name, lowering the ASCII letters of names and hints before a
 * substring search.
 */
#include "audio/OutputDevice.h"

namespace qv::audio {

std::string AsciiLower(std::string_view text) {
  std::string lowered(text);
  for (char& c : lowered) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lowered;
}

int FindDeviceByHints(const std::vector<std::string>& names, const std::vector<std::string>& hints) {
  std::vector<std::string> loweredHints;
  loweredHints.reserve(hints.size());
  for (const std::string& hint : hints) loweredHints.push_back(AsciiLower(hint));

  // Device order beats hint order: names Speakers, Rift with hints rift, speakers give 0, because
  // Speakers is tested first.
  for (size_t i = 0; i < names.size(); ++i) {
    const std::string name = AsciiLower(names[i]);
    for (const std::string& hint : loweredHints) {
      if (name.find(hint) != std::string::npos) return static_cast<int>(i);
    }
  }
  return -1;
}

}  // namespace qv::audio
