/*
 * Gathers machine facts from the CPUID instruction, the os-release file and two system calls.
 * OsDescription reads the file, falling back to the copy under /usr/lib, and lets
 * OsReleasePrettyName extract the name.
 */
#include "platform/SystemInfo.h"

#include <cpuid.h>
#include <sys/sysinfo.h>
#include <sys/utsname.h>

#include <cstring>

#include "platform/Files.h"

namespace qv::platform {

std::string CpuBrand() {
  // This is the highest extended leaf; the brand needs all three up to 0x80000004.
  unsigned int highest = __get_cpuid_max(0x80000000u, nullptr);
  if (highest < 0x80000004u) return {};
  // Three leaves of four 4-byte registers make 48 characters; the 49th byte stays zero and ends
  // the string.
  char brand[49] = {};
  for (unsigned int leaf = 0; leaf < 3; ++leaf) {
    unsigned int regs[4] = {};
    __cpuid(0x80000002u + leaf, regs[0], regs[1], regs[2], regs[3]);
    std::memcpy(brand + leaf * 16, regs, sizeof(regs));
  }
  std::string text(brand);  // up to the first zero byte
  const std::size_t first = text.find_first_not_of(' ');
  return first == std::string::npos ? std::string() : text.substr(first);
}

std::string OsReleasePrettyName(std::string_view text) {
  constexpr std::string_view kKey = "PRETTY_NAME=";
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    // For a last line without a newline this passes the text's size, which ends the loop.
    start = end + 1;
    if (line.substr(0, kKey.size()) != kKey) continue;
    std::string_view value = line.substr(kKey.size());
    while (!value.empty() && (value.back() == '\r' || value.back() == ' ')) value.remove_suffix(1);
    std::string name;
    char quote = 0;
    if (!value.empty() && (value.front() == '"' || value.front() == '\'')) {
      quote = value.front();
      value.remove_prefix(1);
    }
    for (std::size_t i = 0; i < value.size(); ++i) {
      char c = value[i];
      if (quote && c == quote) break;
      // A backslash makes the next character literal, so \" does not close a double-quoted value.
      // Inside single quotes it is an ordinary character, and so is one at the very end.
      if (c == '\\' && quote != '\'' && i + 1 < value.size()) c = value[++i];
      name.push_back(c);
    }
    return name;
  }
  return {};
}

std::string OsDescription() {
  std::string text;
  std::string name;
  if (ReadWholeFile("/etc/os-release", text) || ReadWholeFile("/usr/lib/os-release", text)) {
    name = OsReleasePrettyName(text);
  }
  if (name.empty()) name = "Linux";
  struct utsname system {};
  const char* release = ::uname(&system) == 0 ? system.release : "";
  return name + " (build " + release + ")";
}

std::uint64_t TotalMemoryBytes() {
  struct sysinfo info {};
  if (::sysinfo(&info) != 0) return 0;
  // Widened before multiplying, as `totalram` counts units of `mem_unit` bytes.
  return static_cast<std::uint64_t>(info.totalram) * info.mem_unit;
}

}  // namespace qv::platform
