/*
 * Reads and saves the data files of one game's folder. SaveJsonAtomic serialises a value and hands
 * the text to SaveBytesAtomic, which writes a sibling ".tmp" and then moves it over the target;
 * DeleteDataFile falls back on the same path. The two readers treat damage differently:
 * ReadJsonFile only reports it and leaves the file where it is, so its caller must run
 * KeepBrokenFile before saving over it, while ReadJsonObjectFile moves the file aside itself.
 */
#include "app/core/UserData.h"

#include <algorithm>
#include <chrono>
#include <system_error>
#include <thread>

#include "app/core/Json.h"
#include "app/core/Log.h"
#include "platform/Files.h"

namespace qv {
namespace {

void WaitBeforeRetry() { std::this_thread::sleep_for(std::chrono::milliseconds(kUserDataRetryMs)); }

}  // namespace

// Works on bytes, not characters: a two-byte "é" becomes "__", and the result is pure ASCII, so
// the length cut cannot split a character. Different names may share a folder: "a:b" and "a?b"
// both give "a_b".
std::string SanitizeGameName(const std::string& gameName) {
  std::string name;
  name.reserve(std::min(gameName.size(), kMaxGameFolderBytes));
  for (unsigned char c : gameName) {
    if (name.size() == kMaxGameFolderBytes) break;
    const bool kept =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ' ' || c == '-' || c == '_';
    name += kept ? static_cast<char>(c) : '_';
  }
  return name.empty() ? "Game" : name;
}

std::filesystem::path UserDataDir(const std::string& gameName) {
  // Dots and slashes are replaced too, so a name such as "../x" turns into "___x" and stays a
  // single folder below Quorvane.
  auto dir = platform::UserDataRoot() / "Quorvane" / SanitizeGameName(gameName);
  std::error_code ignored;
  std::filesystem::create_directories(dir, ignored);
  return dir;
}

nlohmann::json ReadJsonFile(const std::filesystem::path& path, DataFileState* state) {
  // Damage is the starting assumption; only a file found absent or a completed parse changes it.
  DataFileState found = DataFileState::kDamaged;
  nlohmann::json value = nlohmann::json::object();
  std::string text;
  std::error_code ignored;
  if (!platform::ReadWholeFile(path, text)) {
    if (!std::filesystem::exists(path, ignored)) found = DataFileState::kMissing;
  } else if (json::NestingWithin(text, kMaxDataFileDepth)) {
    auto parsed = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
    // With exceptions off, a syntax error yields a discarded value; it is dropped here so that the
    // caller gets the empty object.
    if (!parsed.is_discarded()) {
      value = std::move(parsed);
      found = DataFileState::kRead;
    }
  }
  if (state) *state = found;
  return value;
}

bool KeepBrokenFile(const std::filesystem::path& path) {
  auto kept = path;
  kept += ".broken";
  std::string error;
  if (!platform::ReplaceFile(path, kept, &error)) {
    Log(kLogWarn, "%s could not be read and could not be kept as %s (%s); left it unchanged", path.string().c_str(),
        kept.string().c_str(), error.c_str());
    return false;
  }
  Log(kLogWarn, "%s could not be read; kept it as %s", path.string().c_str(), kept.string().c_str());
  return true;
}

nlohmann::json ReadJsonObjectFile(const std::filesystem::path& path) {
  std::error_code ignored;
  // Follows symbolic links, so a link to a regular file is read like the file itself.
  const auto status = std::filesystem::status(path, ignored);
  if (!std::filesystem::exists(status)) return nlohmann::json::object();
  const std::string name = path.filename().string();
  if (!std::filesystem::is_regular_file(status)) {
    // Not the player's data: nothing to keep, and a save will fail with its own warning.
    Log(kLogWarn, "%s could not be read (not a regular file); started from defaults", name.c_str());
    return nlohmann::json::object();
  }
  std::string text, reason;
  if (platform::ReadWholeFile(path, text, &reason)) {
    nlohmann::json value = json::Parse(text, json::kMaxFileJsonDepth, &reason);
    if (value.is_object()) return value;
    // A file holding [1] parses, yet gives the reason "not an object but array".
    if (!value.is_discarded()) reason = std::string("not an object but ") + value.type_name();
  }
  auto broken = path;
  broken += ".broken";
  std::string error;
  if (platform::ReplaceFile(path, broken, &error)) {
    Log(kLogWarn, "%s could not be read (%s); kept it as %s.broken and started from defaults", name.c_str(),
        reason.c_str(), name.c_str());
  } else {
    Log(kLogWarn, "%s could not be read (%s), nor kept as %s.broken (%s); started from defaults", name.c_str(),
        reason.c_str(), name.c_str(), error.c_str());
  }
  return nlohmann::json::object();
}

bool SaveJsonAtomic(const std::filesystem::path& path, const nlohmann::json& value) {
  std::string text;
  try {
    // The whole text is built in memory before any file is touched, so a throw leaves no partial
    // ".tmp".
    text = value.dump(2, ' ', /*ensure_ascii=*/false);
  } catch (const nlohmann::json::exception& e) {
    // Text that is not valid UTF-8 cannot be stored as JSON; the target stays as it was.
    Log(kLogWarn, "Could not write %s: %s", path.string().c_str(), e.what());
    return false;
  }

  return SaveBytesAtomic(path, text);
}

bool SaveBytesAtomic(const std::filesystem::path& path, std::string_view bytes) {
  auto temp = path;
  temp += ".tmp";
  std::string error;
  if (!platform::WriteFileSynced(temp, bytes, &error)) {
    Log(kLogWarn, "Could not write %s: %s", path.string().c_str(), error.c_str());
    return false;
  }
  for (int attempt = 1; attempt <= kUserDataAttempts; ++attempt) {
    if (platform::ReplaceFile(temp, path, &error)) return true;
    // No pause follows the last attempt: 20 attempts make 19 pauses of 10 ms, so a held target
    // blocks the calling thread for at least 190 ms.
    if (attempt < kUserDataAttempts) WaitBeforeRetry();
  }
  Log(kLogWarn, "Could not replace %s: %s", path.string().c_str(), error.c_str());
  return false;
}

bool DeleteDataFile(const std::filesystem::path& path) {
  std::string error;
  for (int attempt = 1; attempt <= kUserDataAttempts; ++attempt) {
    if (platform::RemoveFile(path, &error)) return true;
    if (attempt < kUserDataAttempts) WaitBeforeRetry();
  }
  Log(kLogWarn, "Could not delete %s (%s); emptying it instead", path.string().c_str(), error.c_str());
  // Readers then get an empty object, as for a missing file, but ReadJsonFile reports kRead
  // instead of kMissing. The save has its own round of retries.
  return SaveJsonAtomic(path, nlohmann::json::object());
}

}  // namespace qv
