#include "platform/Files.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <optional>
#include <system_error>
#include <utility>

#include "platform/Environment.h"

namespace qv::platform {
namespace {

FileFaultHook& FaultHook() {
  static FileFaultHook hook;
  return hook;
}

/// The injected errno for this step, 0 when none.
int InjectedFault(FileStep step, const std::filesystem::path& path) {
  const auto& hook = FaultHook();
  return hook ? hook(step, path) : 0;
}

bool Fail(std::string* error, int code) {
  if (error) *error = std::error_code(code, std::generic_category()).message();
  return false;
}

std::optional<std::filesystem::path> NonEmptyEnvPath(const char* name) {
  auto value = GetEnv(name);
  if (!value || value->empty()) return std::nullopt;
  return std::filesystem::path(*value);
}

/// Whether path is a real folder (not a link) that this user owns and nobody else can open.
bool IsPrivateFolder(const std::filesystem::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::getuid() && (st.st_mode & 077) == 0;
}

/// A folder only this user can enter, in the temporary folder. The fixed name is used only when
/// it is private; otherwise a fresh uniquely named one is made (once per process, so the log and
/// the settings stay together), so another user can never plant or read the player's data.
std::filesystem::path PrivateTempFolder() {
  std::error_code ec;
  auto temp = std::filesystem::temp_directory_path(ec);
  if (ec) temp = "/tmp";
  const std::string prefix = "quorvane-" + std::to_string(::getuid());
  auto fixed = temp / prefix;
  if ((::mkdir(fixed.c_str(), 0700) == 0 || errno == EEXIST) && IsPrivateFolder(fixed)) return fixed;

  static std::filesystem::path unique;  // Main thread only, as every caller of UserDataRoot.
  if (!unique.empty() && IsPrivateFolder(unique)) return unique;
  std::string name = (temp / (prefix + "-XXXXXX")).string();
  unique = ::mkdtemp(name.data()) ? std::filesystem::path(name) : std::filesystem::path();
  return unique;
}

}  // namespace

std::filesystem::path UserDataRoot() {
  if (auto appData = NonEmptyEnvPath("APPDATA")) return *appData;
  if (auto xdg = NonEmptyEnvPath("XDG_DATA_HOME"); xdg && xdg->is_absolute()) return *xdg;
  if (auto home = NonEmptyEnvPath("HOME")) return *home / ".local" / "share";
  return PrivateTempFolder();
}

namespace {

/// Reads the open descriptor to its end (or past `maxBytes`, which fails) and closes it.
bool ReadAndClose(int fd, std::string& bytes, std::uintmax_t maxBytes, std::string* error) {
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof(buffer));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || bytes.size() + static_cast<std::uintmax_t>(n) > maxBytes) {
      const int failure = n < 0 ? errno : EFBIG;
      ::close(fd);
      bytes.clear();
      return Fail(error, failure);
    }
    if (n == 0) break;
    bytes.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  return true;
}

}  // namespace

bool ReadWholeFile(const std::filesystem::path& path, std::string& bytes, std::string* error) {
  bytes.clear();
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(error, errno);
  return ReadAndClose(fd, bytes, UINTMAX_MAX, error);
}

bool ReadRegularFile(const std::filesystem::path& path, std::string& bytes, std::uintmax_t maxBytes,
                     std::string* error) {
  bytes.clear();
  // Non-blocking, so that opening a pipe with no writer returns at once; the checks then run on
  // the opened descriptor, so nothing can swap the file in between.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return Fail(error, errno);
  struct stat info {};
  int failure = 0;
  if (::fstat(fd, &info) != 0) {
    failure = errno;
  } else if (!S_ISREG(info.st_mode)) {
    failure = EINVAL;
  } else if (static_cast<std::uintmax_t>(info.st_size) > maxBytes) {
    failure = EFBIG;
  } else if (::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) {
    failure = errno;
  }
  if (failure) {
    ::close(fd);
    return Fail(error, failure);
  }
  return ReadAndClose(fd, bytes, maxBytes, error);
}

bool WriteFileSynced(const std::filesystem::path& path, std::string_view bytes, std::string* error) {
  int code = InjectedFault(FileStep::kOpen, path);
  const int fd = code ? -1 : ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return Fail(error, code ? code : errno);

  // Every failure after the open removes the partial file before reporting.
  auto abandon = [&](int failure, bool closeFirst) {
    if (closeFirst) ::close(fd);
    ::unlink(path.c_str());
    return Fail(error, failure);
  };

  if ((code = InjectedFault(FileStep::kWrite, path))) return abandon(code, true);
  size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return abandon(errno, true);
    if (n == 0) return abandon(EIO, true);  // No progress and no error: give up rather than spin.
    written += static_cast<size_t>(n);
  }

  if ((code = InjectedFault(FileStep::kSync, path))) return abandon(code, true);
  if (::fsync(fd) != 0) return abandon(errno, true);

  if ((code = InjectedFault(FileStep::kClose, path))) return abandon(code, true);
  // Linux releases the descriptor even when close reports an error, so it is never closed twice.
  if (::close(fd) != 0) return abandon(errno, false);
  return true;
}

bool ReplaceFile(const std::filesystem::path& from, const std::filesystem::path& to, std::string* error) {
  if (int code = InjectedFault(FileStep::kReplace, to)) return Fail(error, code);
  if (::rename(from.c_str(), to.c_str()) != 0) return Fail(error, errno);
  return true;
}

bool RemoveFile(const std::filesystem::path& path, std::string* error) {
  if (int code = InjectedFault(FileStep::kRemove, path)) return Fail(error, code);
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return Fail(error, errno);
  return true;
}

void SetFileFaultHook(FileFaultHook hook) { FaultHook() = std::move(hook); }

}  // namespace qv::platform
