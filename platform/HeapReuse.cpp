#include "platform/HeapReuse.h"

#include <malloc.h>
#include <sys/resource.h>

namespace qv::platform {
namespace {

// Free memory at the top of the heap is returned once it exceeds this: above a frame's working
// memory on the largest levels, so only a real drop (a level unloaded) gives memory back.
constexpr int kTrimThreshold = 1 << 30;
// Blocks up to this size come from the heap and are reused; larger ones are mapped and unmapped
// by themselves. Setting the trim threshold fixes this threshold, which would otherwise adapt to
// the blocks freed, so it is set to the C library's own upper bound for it.
constexpr int kMapThreshold = 32 << 20;

}  // namespace

void KeepFreedMemoryForReuse() {
  mallopt(M_MMAP_THRESHOLD, kMapThreshold);
  mallopt(M_TRIM_THRESHOLD, kTrimThreshold);
}

void ShareMainHeapWithNewThreads() { mallopt(M_ARENA_MAX, 1); }

std::uint64_t PagesFaultedIn() {
  rusage usage{};
  if (getrusage(RUSAGE_SELF, &usage) != 0) return 0;
  return static_cast<std::uint64_t>(usage.ru_minflt);
}

}  // namespace qv::platform
