#pragma once
// Choosing a playback device by name: the hints a player gives in QV_AUDIO_DEVICE, or the names
// VR headsets give their audio ("Oculus", "Rift", "Quest").
#include <string>
#include <string_view>
#include <vector>

namespace qv::audio {

/// ASCII letters lowered byte by byte; every other byte (UTF-8 sequences included) unchanged.
std::string AsciiLower(std::string_view text);

/// The index of the first name, in order, that contains any hint as a substring, both lowered
/// with AsciiLower; an empty hint matches any name. -1 when none matches.
int FindDeviceByHints(const std::vector<std::string>& names, const std::vector<std::string>& hints);

}  // namespace qv::audio
