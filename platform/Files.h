#pragma once
// The player's data root and the file operations that atomic saves are made of. Paths are UTF-8.
// Failures come back as false with the system's message; nothing here logs or throws.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace qv::platform {

/// The per-user folder under which every game keeps its data: $APPDATA when set (tests set it),
/// else $XDG_DATA_HOME when it is an absolute path, else ~/.local/share; as a last resort a
/// folder of this user's own in the temporary folder, created with mode 0700 (a same-named
/// entry that is not such a folder is never used). Only the last resort is created here.
std::filesystem::path UserDataRoot();

/// The whole file's bytes; false when it cannot be opened or read (a folder, a locked file).
bool ReadWholeFile(const std::filesystem::path& path, std::string& bytes, std::string* error = nullptr);

/// The whole file's bytes when it is a regular file of at most `maxBytes`; false for anything
/// else (missing, a folder, a device or a pipe, which could block or never end, or a larger
/// file). The file is opened without blocking and checked on the opened descriptor.
bool ReadRegularFile(const std::filesystem::path& path, std::string& bytes, std::uintmax_t maxBytes,
                     std::string* error = nullptr);

/// Creates or truncates the file and writes exactly these bytes, checking every write, then
/// flushes them to the disk (fsync) and closes it. On any failure the file is removed, so a
/// half-written file never stays behind. error, when given, receives the system's message.
bool WriteFileSynced(const std::filesystem::path& path, std::string_view bytes, std::string* error = nullptr);

/// Moves from over to in one step (rename(2)), replacing an existing target; on failure both
/// files stay as they were.
bool ReplaceFile(const std::filesystem::path& from, const std::filesystem::path& to, std::string* error = nullptr);

/// Removes the file; true when it is gone, also when it never existed.
bool RemoveFile(const std::filesystem::path& path, std::string* error = nullptr);

/// The steps of the operations above, for the fault seam.
enum class FileStep { kOpen, kWrite, kSync, kClose, kReplace, kRemove };

/// Test seam: called before each step with the file it acts on (for kReplace, the target).
/// Returning an errno value makes the step fail as if the system had returned that error;
/// 0 lets it run. An empty hook (the default) injects nothing.
using FileFaultHook = std::function<int(FileStep step, const std::filesystem::path& path)>;
void SetFileFaultHook(FileFaultHook hook);

}  // namespace qv::platform
