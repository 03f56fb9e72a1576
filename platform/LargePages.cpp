#include "platform/LargePages.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <new>

namespace qv::platform {
namespace {

constexpr std::size_t kLarge = std::size_t{2} << 20;

// Gives `advice` for the whole pages of `page` bytes inside [data, data + bytes); false when the
// system refused it (nothing to advise is no refusal).
bool AdviseWholePages(void* data, std::size_t bytes, std::uintptr_t page, int advice) {
  const std::uintptr_t begin = (reinterpret_cast<std::uintptr_t>(data) + page - 1) & ~(page - 1);
  const std::uintptr_t end = (reinterpret_cast<std::uintptr_t>(data) + bytes) & ~(page - 1);
  return end <= begin || madvise(reinterpret_cast<void*>(begin), end - begin, advice) == 0;
}

}  // namespace

// A refusal (no transparent huge pages in this kernel) changes nothing, so it is not reported.
void AdviseLargePages(void* data, std::size_t bytes) { AdviseWholePages(data, bytes, kLarge, MADV_HUGEPAGE); }

bool FaultInPages(void* data, std::size_t bytes) {
  return AdviseWholePages(data, bytes, static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE)), MADV_POPULATE_WRITE);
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
