#pragma once
// The system's sound library, as far as the runtime must touch it directly.

namespace qv::platform {

/// Keeps the system sound library (ALSA's libasound, when present) from printing its own
/// diagnostics to standard error: without a sound card it prints dozens of lines before the
/// game's one warning says the same. Call before the sound device is opened; harmless when the
/// library is missing, and again.
void SilenceSoundLibraryMessages();

}  // namespace qv::platform
