#include "net/PeerPath.h"

#include <string>

namespace qv::net {

bool IsSafePeerPath(std::string_view name) {
  if (name.empty() || name.front() == '/' || name.front() == '\\') return false;
  if (name.find(':') != std::string_view::npos || name.find('\0') != std::string_view::npos) return false;
  std::size_t start = 0;
  while (start <= name.size()) {
    std::size_t end = name.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = name.size();
    if (name.substr(start, end - start) == "..") return false;
    start = end + 1;
  }
  return true;
}

std::optional<std::filesystem::path> ResolvePeerPath(const std::filesystem::path& folder, std::string_view name) {
  if (!IsSafePeerPath(name)) return std::nullopt;
  std::string relative(name);
  for (char& c : relative) {
    if (c == '\\') c = '/';
  }
  return folder / std::filesystem::path(relative);
}

}  // namespace qv::net
