#include <openssl/evp.h>

#include <algorithm>
#include <fstream>
#include <memory>

#include "app/core/Log.h"
#include "app/core/Base64.h"
#include "update/Http.h"
#include "update/Signature.h"
#include "update/Unpack.h"
#include "update/Update.h"
#include "update/Version.h"

namespace qv::update {
namespace {

namespace fs = std::filesystem;

bool Fail(std::string* error, const std::string& text) {
  if (error) *error = text;
  return false;
}

// The one top folder when the package holds exactly that and nothing else, else staged itself.
fs::path StagedRoot(const fs::path& staged) {
  std::error_code ec;
  fs::directory_iterator it(staged, ec), end;
  if (ec || it == end) return staged;
  fs::path only = it->path();
  bool isFolder = it->is_directory(ec) && !it->is_symlink(ec);
  if (++it != end) return staged;
  return isFolder ? only : staged;
}

// Fetches the package's detached signature (Base64 text, small) and checks it over the digest.
bool SignedByMaker(const std::string& packageUrl, const std::string& updateKey, const Sha512Digest& digest) {
  std::string signature;
  auto sink = [&](const char* data, uint64_t size, int64_t) {
    signature.append(data, size);
    return signature.size() <= kMaxSignatureBytes;
  };
  std::string ignored;
  if (!HttpGet(packageUrl + ".sig", kDownloadTimeoutMs, sink, &ignored)) return false;
  return VerifyDigestSignature(updateKey, signature, digest);
}

}  // namespace

bool Download(const std::string& updateFeed, const Info& info, const std::string& updateKey, const fs::path& folder,
              const fs::path& exe, fs::path* stagedOut, const std::function<void(float)>& progress,
              const std::atomic<bool>& cancel, std::string* error) {
  const fs::path work = folder / "update";
  const fs::path staged = work / "staged";
  const fs::path zip = work / "update.zip";
  std::error_code ec;
  fs::remove_all(work, ec);
  fs::create_directories(staged, ec);
  if (ec) return Fail(error, "can't write to the game's folder (" + ec.message() + ")");
  std::ofstream file(zip, std::ios::binary | std::ios::trunc);
  if (!file) return Fail(error, "can't write to the game's folder");

  // Without a working hash there is nothing to verify against: the download fails rather than
  // going on unchecked.
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> hash(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  bool hashing = hash && EVP_DigestInit_ex(hash.get(), EVP_sha512(), nullptr) == 1;

  const int64_t limit = info.size > 0 ? std::min(info.size, kMaxPackageBytes) : kMaxPackageBytes;
  int64_t received = 0;
  bool refused = false;  // too large, or the file stopped taking bytes
  auto sink = [&](const char* data, uint64_t size, int64_t contentLength) {
    received += static_cast<int64_t>(size);
    if (received > limit) {
      refused = true;
      return false;
    }
    if (!file.write(data, static_cast<std::streamsize>(size))) {
      refused = true;
      return false;
    }
    if (hashing && EVP_DigestUpdate(hash.get(), data, size) != 1) hashing = false;
    int64_t total = contentLength > 0 ? contentLength : info.size;
    if (total > 0 && progress) {
      // A Content-Length that lies must not push the bar past the transfer's share.
      double share = std::clamp(0.9 * static_cast<double>(received) / static_cast<double>(total), 0.0, 0.9);
      progress(static_cast<float>(share));
    }
    return !cancel.load();
  };
  const std::string packageUrl = JoinUrl(updateFeed, info.url);
  std::string transferError;
  bool transferred = HttpGet(packageUrl, kDownloadTimeoutMs, sink, &transferError);
  Sha512Digest digest{};
  unsigned int digestLength = 0;
  if (hashing) hashing = EVP_DigestFinal_ex(hash.get(), digest.data(), &digestLength) == 1 && digestLength == 64;
  file.flush();
  if (refused) return Fail(error, "the download failed");
  if (!transferred) return Fail(error, transferError.empty() ? "the download failed" : transferError);
  if (!file || !hashing) return Fail(error, "the download failed");
  if (!info.sha512.empty() && Base64Encode(digest) != info.sha512)
    return Fail(error, "the download is damaged (its checksum doesn't match)");
  file.close();
  if (file.fail()) return Fail(error, "the download failed");

  if (!updateKey.empty() && !SignedByMaker(packageUrl, updateKey, digest))
    return Fail(error, "the update isn't signed by this game's maker");

  // The limit comes from the package that arrived, not from what the feed announced.
  // Either size unknown: nothing may be unpacked.
  std::error_code sizeError, spaceError;
  const uint64_t packageBytes = fs::file_size(zip, sizeError);
  const fs::space_info disk = fs::space(staged, spaceError);
  const UnpackLimits limits =
      LimitsForPackage(sizeError ? 0 : packageBytes, spaceError ? 0 : static_cast<uint64_t>(disk.available));
  std::string unpackError;
  if (!UnpackZip(zip, staged, limits, &unpackError)) {
    Log(kLogWarn, "Update: the package was refused (%s)", unpackError.c_str());
    // A refused package may have filled much of the disk before it was caught: nothing of it
    // waits for the next attempt.
    fs::remove_all(staged, ec);
    fs::create_directories(staged, ec);
    fs::remove(zip, ec);
    return Fail(error, "couldn't unpack the update");
  }
  if (progress) progress(0.95f);
  fs::remove(zip, ec);

  const fs::path root = StagedRoot(staged);
  const fs::path name = exe.filename();
  const fs::path newExe = root / name;
  if (name.empty() || !fs::is_regular_file(fs::symlink_status(newExe, ec)))
    return Fail(error, "the update has no " + name.string());
  fs::permissions(newExe, fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec, fs::perm_options::add,
                  ec);
  if (ec) return Fail(error, "can't write to the game's folder (" + ec.message() + ")");
  if (progress) progress(1.0f);
  if (stagedOut) *stagedOut = root;
  return true;
}

}  // namespace qv::update
