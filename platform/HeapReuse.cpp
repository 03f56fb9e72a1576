#include "platform/HeapReuse.h"

#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

#include "platform/LargePages.h"

namespace qv::platform {
namespace {

// Free memory at the top of the heap is returned once it exceeds this: above a frame's working
// memory on the largest levels, so only a real drop (a level unloaded) gives memory back.
constexpr int kTrimThreshold = 1 << 30;
// Blocks up to this size come from the heap and are reused; larger ones are mapped and unmapped
// by themselves. Setting the trim threshold fixes this threshold, which would otherwise adapt to
// the blocks freed, so it is set to the C library's own upper bound for it.
constexpr int kMapThreshold = 32 << 20;
// The C library's own padding of each growth of the heap.
constexpr int kDefaultTopPad = 128 * 1024;
// How often the heap's end is looked at: a frame's bins take a few MB in this time.
constexpr auto kHeapLook = std::chrono::milliseconds(1);

std::uintptr_t PageSize() { return static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE)); }
// The end of the heap's mapped memory, a page boundary.
std::uintptr_t HeapEnd() { return reinterpret_cast<std::uintptr_t>(sbrk(0)) & ~(PageSize() - 1); }

}  // namespace

void KeepFreedMemoryForReuse() {
  mallopt(M_MMAP_THRESHOLD, kMapThreshold);
  mallopt(M_TRIM_THRESHOLD, kTrimThreshold);
}

void ShareMainHeapWithNewThreads() { mallopt(M_ARENA_MAX, 1); }

void HeapFaultAhead::Start(std::size_t ahead) {
  if (Running()) return;
  stopping_ = false;
  // From the free block at the heap's end on, which no block in use lies in; taken here, so the
  // blocks allocated once this returns are all in it or past it. (Faulting in leaves the contents
  // as they are, so a block another thread takes meanwhile is safe.)
  const std::uintptr_t from = HeapEnd() - (mallinfo2().keepcost & ~(PageSize() - 1));
  mallopt(M_TOP_PAD, static_cast<int>(std::min<std::size_t>(ahead, kMapThreshold)));
  thread_ = std::thread([this, from] { Run(from); });
}

void HeapFaultAhead::Stop() {
  if (!Running()) return;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  thread_.join();
  mallopt(M_TOP_PAD, kDefaultTopPad);
}

void HeapFaultAhead::Run(std::uintptr_t done) {
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    const std::uintptr_t end = HeapEnd();
    if (end > done) {
      lock.unlock();
      if (!FaultInPages(reinterpret_cast<void*>(done), end - done)) return;
      faulted_ += end - done;
      done = end;
      lock.lock();
      continue;
    }
    wake_.wait_for(lock, kHeapLook);
  }
}

std::uint64_t PagesFaultedIn() {
  rusage usage{};
  if (getrusage(RUSAGE_SELF, &usage) != 0) return 0;
  return static_cast<std::uint64_t>(usage.ru_minflt);
}

}  // namespace qv::platform
