#pragma once
// The self-updater: asks the game's update feed for a newer version, downloads, verifies and
// unpacks it beside the installed game, and hands it to the new executable (update/Install.h).
// Every function reports failure by returning false with a short lower-case reason, which the
// launcher shows after "The update didn't work: "; nothing throws for network or file failures.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

namespace qv::update {

/// What the feed says; the field names are the feed's JSON keys.
struct Info {
  std::string version;  // the newest version, dotted numbers
  std::string url;      // the package: absolute, or relative to the feed's base address
  std::string sha512;   // Base64 of the package's SHA-512 digest; empty when the feed gives none
  std::string page;     // where the game can be downloaded by hand; may be empty
  std::string notes;    // shown in the launcher's update panel; may be empty
  int64_t size = 0;     // the package's size in bytes; 0 when unknown
};

/// Largest feed body read, in bytes: a feed that reaches it fails with "cancelled".
inline constexpr size_t kMaxFeedBytes = 1024 * 1024;
/// Largest package accepted, in bytes (also when the feed announces none or a larger size).
inline constexpr int64_t kMaxPackageBytes = int64_t{4} << 30;
/// Time-out of the package's transfer, per stretch without data.
inline constexpr int kDownloadTimeoutMs = 30000;

/// Parses a feed body. False ("the update feed isn't valid") unless it is a JSON object with
/// "version" and "url" strings; the optional members count as absent when of another kind, and a
/// negative "size" as 0.
bool ParseFeed(const std::string& body, Info& info, std::string* error = nullptr);

/// Fetches JoinUrl(updateFeed, id + ".json") and reads it into `out` (when given). True when the
/// feed offers a version newer than `version`.
bool Check(const std::string& updateFeed, const std::string& id, const std::string& version, Info* out, int timeoutMs,
           std::string* error = nullptr);

/// Downloads the package into <folder>/update/update.zip while hashing it, checks its SHA-512
/// digest against the feed's and, when `updateKey` names the game maker's public key, its
/// signature (JoinUrl(updateFeed, info.url) + ".sig"), then unpacks it into <folder>/update/staged.
/// Progress goes 0 .. 0.9 during the transfer, then 0.95 and 1. `cancel` stops the transfer at the
/// next chunk. On success the staged root (the one top folder, or "staged" itself) holds a file
/// named like `exe`, now executable, and is stored into `staged`. The installed game is never
/// touched; a failure leaves <folder>/update behind for the next attempt to delete, except that a
/// package refused while unpacking (unsafe, or unpacking to more than LimitsForPackage allows,
/// update/Unpack.h) is deleted at once with everything unpacked from it.
bool Download(const std::string& updateFeed, const Info& info, const std::string& updateKey,
              const std::filesystem::path& folder, const std::filesystem::path& exe, std::filesystem::path* staged,
              const std::function<void(float)>& progress, const std::atomic<bool>& cancel,
              std::string* error = nullptr);

}  // namespace qv::update
