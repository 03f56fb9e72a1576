#pragma once
// Blender stores a level's Lua scripts inside the glTF file and the game runs that copy. Makers
// often edit the same script as a file beside the level; this check compares the two and warns
// once per file and run when the file has changed since the export. It never changes what runs.
#include <cstdint>
#include <string>

namespace qv {

/// Script files larger than this are not compared (no Lua script of a level comes near it).
inline constexpr std::uintmax_t kMaxCheckedScriptBytes = 16u << 20;

/// The text without carriage returns anywhere and without trailing newlines and spaces; tabs
/// and everything else stay.
std::string NormalizeScriptText(std::string text);

/// Compares `embedded` with the file `fileName` found, first of these, in `folder`/scripts,
/// `folder`/../scripts or `folder` itself. Only regular files up to kMaxCheckedScriptBytes are
/// read (a FIFO would block the load); nothing happens when the name is shorter than 4
/// characters, does not contain ".lua", or no candidate can be read. A difference logs one
/// warning per path for the whole process. Main thread only.
void CheckEmbeddedScript(const std::string& folder, const std::string& fileName, const std::string& embedded);

}  // namespace qv
