#pragma once
// Unpacks an update package (a zip) safely: only regular files and folders, only below the
// destination, within fixed limits. Nothing is written unless every entry's header passed.
#include <cstdint>
#include <filesystem>
#include <string>

namespace qv::update {

struct UnpackLimits {
  uint64_t maxEntries = 100000;
  /// Counted from the bytes actually written, not from what the headers claim.
  uint64_t maxBytes = 4ull << 30;
};

/// True when the entry name is a safe relative path: valid UTF-8, no leading "/", no "\\", no
/// empty, "." or ".." part (one trailing "/" is allowed: a folder).
bool IsSafeEntryName(const std::string& name);

/// Unpacks the zip into `destination` (which must exist). False on anything unsafe or
/// unreadable, on a limit exceeded, or on any failed write; `error` then gets the reason for the
/// log, never shown to the player.
bool UnpackZip(const std::filesystem::path& zip, const std::filesystem::path& destination,
               const UnpackLimits& limits = {}, std::string* error = nullptr);

}  // namespace qv::update
