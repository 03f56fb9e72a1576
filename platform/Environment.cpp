#include "platform/Environment.h"

#include <cstdlib>
#include <system_error>

namespace qv::platform {

std::filesystem::path ExecutablePath() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::path() : path;
}

std::optional<std::string> GetEnv(const char* name) {
  const char* value = std::getenv(name);
  if (!value) return std::nullopt;
  return std::string(value);
}

void SetEnv(const char* name, const std::string& value) { ::setenv(name, value.c_str(), 1); }

void UnsetEnv(const char* name) { ::unsetenv(name); }

bool HasDisplay() {
  auto display = GetEnv("DISPLAY");
  auto wayland = GetEnv("WAYLAND_DISPLAY");
  return (display && !display->empty()) || (wayland && !wayland->empty());
}

}  // namespace qv::platform
