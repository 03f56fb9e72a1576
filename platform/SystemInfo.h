#pragma once
// What the machine is, in words a report can print: the processor's brand, the operating system
// and its build, and the installed memory.
#include <cstdint>
#include <string>
#include <string_view>

namespace qv::platform {

/// The processor's brand string from CPUID leaves 0x80000002..4 (up to its first zero byte,
/// leading blanks removed); empty when the processor does not report one.
std::string CpuBrand();

/// The operating system's product name and build: the PRETTY_NAME of /etc/os-release ("Linux"
/// when there is none) and the kernel release, as "<name> (build <release>)".
std::string OsDescription();

/// The value of PRETTY_NAME in the text of an os-release file, quotes and escapes removed;
/// empty when absent.
std::string OsReleasePrettyName(std::string_view text);

/// Total physical memory in bytes; 0 when the system does not say.
std::uint64_t TotalMemoryBytes();

}  // namespace qv::platform
