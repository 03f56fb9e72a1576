/*
 * Answers questions about the running process and its surroundings from /proc, argv[0],
 * environment variables and a few config folders. Lookups that fail come back as an empty path,
 * nullopt or false. The display and VR checks read variables through GetEnv, so they see earlier
 * SetEnv and UnsetEnv calls.
 */
#include "platform/Environment.h"

#include <cstdlib>
#include <cstring>
#include <sstream>
#include <system_error>
#include <vector>

#include "platform/Process.h"

namespace qv::platform {

std::filesystem::path ExecutablePath() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::path() : path;
}

std::filesystem::path InvokedPath(const char* argv0) {
  if (!argv0 || !*argv0) return {};
  // A name without a slash was found by the shell's search of PATH.
  std::filesystem::path path = std::strchr(argv0, '/') ? std::filesystem::path(argv0) : FindOnPath(argv0);
  if (path.empty()) return {};
  std::error_code ec;
  // Neither this nor lexically_normal resolves symlinks, so a program started through a link keeps
  // the link's path, unlike in ExecutablePath.
  path = std::filesystem::absolute(path, ec);
  return ec ? std::filesystem::path() : path.lexically_normal();
}

std::optional<std::string> GetEnv(const char* name) {
  const char* value = std::getenv(name);
  if (!value) return std::nullopt;
  // Copied because a later setenv or unsetenv may invalidate getenv's pointer; a variable set to
  // nothing yields an empty string, not nullopt.
  return std::string(value);
}

void SetEnv(const char* name, const std::string& value) { ::setenv(name, value.c_str(), 1); }

void UnsetEnv(const char* name) { ::unsetenv(name); }

bool HasDisplay() {
  auto display = GetEnv("DISPLAY");
  auto wayland = GetEnv("WAYLAND_DISPLAY");
  return (display && !display->empty()) || (wayland && !wayland->empty());
}

bool VrRuntimeOffered() {
  // Being set is enough here, even to an empty value; the file it names is not checked.
  if (GetEnv("XR_RUNTIME_JSON")) return true;
  const std::filesystem::path relative = "openxr/1/active_runtime.json";
  std::vector<std::filesystem::path> folders;
  auto configHome = GetEnv("XDG_CONFIG_HOME");
  auto home = GetEnv("HOME");
  if (configHome && !configHome->empty()) {
    folders.emplace_back(*configHome);
  } else if (home && !home->empty()) {
    folders.push_back(std::filesystem::path(*home) / ".config");
  }
  auto configDirs = GetEnv("XDG_CONFIG_DIRS");
  std::stringstream dirs(configDirs && !configDirs->empty() ? *configDirs : std::string("/etc/xdg"));
  std::string dir;
  // "/a::/b" adds /a and /b; the empty piece is skipped, as it would make the path relative to the
  // working directory.
  while (std::getline(dirs, dir, ':')) {
    if (!dir.empty()) folders.emplace_back(dir);
  }
  folders.emplace_back("/etc");
  for (const auto& folder : folders) {
    std::error_code ec;
    // With ec, an unreadable folder counts as having no file and the search goes on instead of
    // throwing.
    if (std::filesystem::exists(folder / relative, ec)) return true;
  }
  return false;
}

}  // namespace qv::platform
