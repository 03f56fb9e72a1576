#include "platform/LargePages.h"

#include <sys/mman.h>

#include <cstdint>
#include <cstdlib>
#include <new>

namespace qv::platform {
namespace {

constexpr std::size_t kLarge = std::size_t{2} << 20;

}  // namespace

void AdviseLargePages(void* data, std::size_t bytes) {
  const std::uintptr_t begin = (reinterpret_cast<std::uintptr_t>(data) + kLarge - 1) & ~(kLarge - 1);
  const std::uintptr_t end = (reinterpret_cast<std::uintptr_t>(data) + bytes) & ~(kLarge - 1);
  // A refusal (no transparent huge pages in this kernel) changes nothing, so it is not reported.
  if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

void FreeLargePages::operator()(std::byte* data) const { std::free(data); }

LargePageMemory AllocateLargePages(std::size_t bytes) {
  const std::size_t align = bytes >= 2 * kLarge ? kLarge : 64;
  const std::size_t rounded = (bytes + align - 1) / align * align;
  LargePageMemory memory(static_cast<std::byte*>(std::aligned_alloc(align, rounded ? rounded : align)));
  if (!memory) throw std::bad_alloc();
  if (align == kLarge) AdviseLargePages(memory.get(), rounded);
  return memory;
}

}  // namespace qv::platform
