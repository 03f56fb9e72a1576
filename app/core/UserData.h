#pragma once
// The per-game user data folder and the JSON files in it (log.txt's folder, settings.json,
// the scripts' save.json). Writes are atomic and retried: another program (a backup tool, a
// virus scanner, a second instance) may hold a file for a moment, and the player's data is never
// half-written, because a target is only ever replaced by a complete, flushed file.
#include <cstddef>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace qv {

/// Attempts at replacing or deleting a file held by another program, kUserDataRetryMs apart.
inline constexpr int kUserDataAttempts = 20;
inline constexpr int kUserDataRetryMs = 10;

/// Longest folder name a file system takes (bytes).
inline constexpr std::size_t kMaxGameFolderBytes = 255;

/// The game's data folder: <data root>/Quorvane/<name>, where every byte of the name other than
/// an ASCII letter, digit, space, "-" or "_" becomes "_", an empty name becomes "Game", and the
/// name is cut to kMaxGameFolderBytes.
/// The folders are created; a failure shows up later when a file inside cannot be written.
std::filesystem::path UserDataDir(const std::string& gameName);

/// The folder-name part of UserDataDir.
std::string SanitizeGameName(const std::string& gameName);

/// Deepest nesting of arrays and objects a data file may have; a deeper file is not parsed.
inline constexpr int kMaxDataFileDepth = 512;

/// What ReadJsonFile found at a path.
enum class DataFileState {
  kMissing,  // nothing there
  kRead,     // parsed
  kDamaged,  // there, but unreadable, not JSON, or nested deeper than kMaxDataFileDepth
};

/// The file's JSON value, whatever its kind; an empty object when the file is missing, cannot
/// be read, does not parse or is nested too deep. `state` (may be null) tells which. Never fails.
nlohmann::json ReadJsonFile(const std::filesystem::path& path, DataFileState* state = nullptr);

/// Moves a file that is about to be replaced although it could not be used to "<path>.broken"
/// (replacing an older one), with a warning naming both paths, so the player's data can still
/// be repaired. False, with a warning, when it could not be moved: the caller must then not
/// write over it.
bool KeepBrokenFile(const std::filesystem::path& path);

/// The file's JSON object, read with the nesting limit of json::Parse; an empty object when the
/// file does not exist. A file that exists but gives no JSON object (unreadable, not JSON,
/// truncated, invalid UTF-8, nested too deep, another kind of value) is the player's data that
/// the next save would overwrite: it is moved aside to "<name>.broken" (replacing an older one)
/// and the warning "<name> could not be read (<reason>); kept it as <name>.broken and started
/// from defaults" is logged. Something else than a regular file by that name is only warned
/// about. Never fails.
nlohmann::json ReadJsonObjectFile(const std::filesystem::path& path);

/// Writes the value (indent 2, non-ASCII as UTF-8) to "<path>.tmp", flushed to the disk, and
/// moves it over the target, retrying a held target. True when the file now holds the value;
/// on false a warning is logged and the target keeps its previous contents.
bool SaveJsonAtomic(const std::filesystem::path& path, const nlohmann::json& value);

/// The same for any bytes (the binary caches of the data folder).
bool SaveBytesAtomic(const std::filesystem::path& path, std::string_view bytes);

/// Deletes the file, retrying a held one; when it cannot be deleted it is emptied to "{}"
/// instead. True when the file is gone or was emptied.
bool DeleteDataFile(const std::filesystem::path& path);

}  // namespace qv
