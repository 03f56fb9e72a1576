#pragma once
// Paths that a network peer names (the host's level file, a model of a replicated spawn). A host
// is anyone the player joined, so such a path may only ever reach a file inside the folder it
// is meant for: never an absolute path, a drive, or a climb out with "..".
#include <filesystem>
#include <optional>
#include <string_view>

namespace qv::net {

/// True when `name` is a non-empty relative path: no root ("/" or "\"), no drive or stream
/// (":" anywhere), no ".." part and no NUL byte. Both "/" and "\" count as separators, since
/// a Windows peer writes either. Purely lexical; nothing is looked up on the disk.
bool IsSafePeerPath(std::string_view name);

/// True when `name` names a file directly inside a folder: not empty, no "/" or "\", no "..",
/// no ":" (a drive or stream), no control character and valid UTF-8. The level a host names
/// must be such a name; the client looks for it in its own level folder.
bool IsPlainFileName(std::string_view name);

/// `folder` joined with `name` (each "\" read as "/") when IsSafePeerPath(name); nothing
/// otherwise.
std::optional<std::filesystem::path> ResolvePeerPath(const std::filesystem::path& folder, std::string_view name);

}  // namespace qv::net
