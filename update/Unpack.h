#pragma once
// Unpacks an update package (a zip) safely: only regular files and folders, only below the
// destination, within fixed limits. Nothing is written unless every entry's header passed.
#include <cstdint>
#include <filesystem>
#include <string>

namespace qv::update {

struct UnpackLimits {
  uint64_t maxEntries = 100000;
  /// Checked against the sizes the headers declare before anything is written, and against the
  /// bytes actually written while unpacking, since a zip may declare less than it holds.
  uint64_t maxBytes = 4ull << 30;
};

/// A package may unpack to at most this many times its own size: more is a zip bomb, not a game.
inline constexpr uint64_t kMaxUnpackRatio = 20;
/// Disk space an unpacking package always leaves free.
inline constexpr uint64_t kUnpackDiskMargin = uint64_t{256} << 20;

/// The limits for a package of `packageBytes` unpacked onto a disk with `freeBytes` available:
/// kMaxUnpackRatio times the package, and never more than the free space less kUnpackDiskMargin.
UnpackLimits LimitsForPackage(uint64_t packageBytes, uint64_t freeBytes);

/// True when the entry name is a safe relative path: valid UTF-8, no leading "/", no "\\", no
/// empty, "." or ".." part (one trailing "/" is allowed: a folder).
bool IsSafeEntryName(const std::string& name);

/// Unpacks the zip into `destination` (which must exist). False on anything unsafe or
/// unreadable, on a limit exceeded, or on any failed write; `error` then gets the reason for the
/// log, never shown to the player. A refused package may leave a part of itself behind: the
/// caller deletes it.
bool UnpackZip(const std::filesystem::path& zip, const std::filesystem::path& destination,
               const UnpackLimits& limits = {}, std::string* error = nullptr);

}  // namespace qv::update
