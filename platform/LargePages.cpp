#include "platform/LargePages.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <vector>

namespace qv::platform {
namespace {

constexpr std::size_t kLarge = std::size_t{2} << 20;
// The blocks heap room is reserved in: below the C library's threshold for mapping a block by
// itself (32 MiB at most), so they come from the heap, one after another.
constexpr std::size_t kRoomBlock = std::size_t{24} << 20;

// Gives `advice` for the whole pages of `page` bytes inside [data, data + bytes); false when the
// system refused it (nothing to advise is no refusal).
bool AdviseWholePages(void* data, std::size_t bytes, std::uintptr_t page, int advice) {
  const std::uintptr_t begin = (reinterpret_cast<std::uintptr_t>(data) + page - 1) & ~(page - 1);
  const std::uintptr_t end = (reinterpret_cast<std::uintptr_t>(data) + bytes) & ~(page - 1);
  return end <= begin || madvise(reinterpret_cast<void*>(begin), end - begin, advice) == 0;
}

// A refusal (no transparent huge pages in this kernel) changes nothing, so it is not reported.
void AdviseWholeLargePages(void* data, std::size_t bytes, int advice) { AdviseWholePages(data, bytes, kLarge, advice); }

}  // namespace

void AdviseLargePages(void* data, std::size_t bytes) { AdviseWholeLargePages(data, bytes, MADV_HUGEPAGE); }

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

LargePageRoom ReserveHeapInLargePages(std::size_t bytes) {
  LargePageRoom room;
  std::vector<std::byte*> blocks;
  for (std::size_t taken = 0; taken < bytes; taken += kRoomBlock) {
    auto* block = static_cast<std::byte*>(std::malloc(kRoomBlock));
    if (!block) break;
    blocks.push_back(block);
  }
  // Blocks that follow each other (apart by the heap's block header, or a page where the heap
  // grew) are advised as one range, so no large page is lost at their seams; one that came from
  // elsewhere in the heap (reused room) stands alone.
  std::vector<std::byte*> sorted = blocks;
  std::sort(sorted.begin(), sorted.end());
  constexpr std::size_t kSeam = 64 * 1024;
  for (std::size_t i = 0; i < sorted.size();) {
    std::byte* const begin = sorted[i];
    std::byte* end = begin + kRoomBlock;
    for (++i; i < sorted.size() && sorted[i] >= end && static_cast<std::size_t>(sorted[i] - end) <= kSeam; ++i)
      end = sorted[i] + kRoomBlock;
    AdviseLargePages(begin, static_cast<std::size_t>(end - begin));
    room.ranges.emplace_back(begin, static_cast<std::size_t>(end - begin));
  }
  for (std::byte* block : blocks) std::free(block);
  return room;
}

void EndLargePages(const LargePageRoom& room) {
  for (const auto& [data, bytes] : room.ranges) AdviseWholeLargePages(data, bytes, MADV_NOHUGEPAGE);
}

}  // namespace qv::platform
