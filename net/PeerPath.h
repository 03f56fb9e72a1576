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

/// `folder` joined with `name` (each "\" read as "/") when IsSafePeerPath(name); nothing
/// otherwise.
std::optional<std::filesystem::path> ResolvePeerPath(const std::filesystem::path& folder, std::string_view name);

}  // namespace qv::net
