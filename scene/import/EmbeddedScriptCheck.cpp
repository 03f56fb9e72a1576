/*
 * Compares a script embedded in a level with its file on disk and logs a warning when the two
 * differ. The first candidate that ReadScriptFile accepts settles the result, with both texts
 * normalized before the comparison.
 */
#include "scene/import/EmbeddedScriptCheck.h"

#include <filesystem>
#include <set>
#include <system_error>

#include "app/core/Log.h"
#include "platform/Files.h"

namespace qv {

namespace {

/// Paths already warned about; a reload of the level does not repeat the warning.
std::set<std::string>& WarnedPaths() {
  static std::set<std::string> warned;
  return warned;
}

bool ReadScriptFile(const std::filesystem::path& path, std::string& out) {
  std::error_code ec;
  auto status = std::filesystem::status(path, ec);
  if (ec || !std::filesystem::is_regular_file(status)) return false;
  auto size = std::filesystem::file_size(path, ec);
  // The size is tested before reading, so an oversized file is never loaded.
  if (ec || size > kMaxCheckedScriptBytes) return false;
  return platform::ReadWholeFile(path, out);
}

}  // namespace

std::string NormalizeScriptText(std::string text) {
  // Dropping every carriage return makes CRLF and LF copies compare equal.
  std::erase(text, '\r');
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

void CheckEmbeddedScript(const std::string& folder, const std::string& fileName, const std::string& embedded) {
  if (fileName.size() < 4 || embedded.empty() || fileName.find(".lua") == std::string::npos) return;
  std::filesystem::path base(folder);
  // Order matters: for "game/levels" the search runs through game/levels/scripts, game/scripts,
  // then game/levels, and later files are ignored once one is read.
  const std::filesystem::path candidates[] = {base / "scripts" / fileName, base.parent_path() / "scripts" / fileName,
                                              base / fileName};
  for (const auto& candidate : candidates) {
    std::string text;
    if (!ReadScriptFile(candidate, text)) continue;
    if (NormalizeScriptText(embedded) == NormalizeScriptText(std::move(text))) return;
    std::string shown = candidate.string();
    // insert reports true only for a path not yet in the set.
    if (WarnedPaths().insert(shown).second)
      Log(kLogWarn,
          "%s has changed since this file was exported: the game runs the older copy inside it. Export it again "
          "from Blender to use the new one.",
          shown.c_str());
    return;
  }
}

}  // namespace qv
