#pragma once
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>

// How the C library's heap hands freed memory back to the system.
//
// A software rasteriser allocates its per-frame triangle bins in many small blocks (~80 MB a frame
// on a level of a million triangles) and frees them when the frame is drawn. The C library's
// default returns the top of its heap to the system as soon as more than 128 KiB of it is free, so
// the next frame faults the same memory in again, page by page, on the thread that draws: on a
// large level that fault work was more than half of a frame. Keeping freed memory in the heap
// for reuse costs no peak memory (the frame's peak is the same) and saves it.

namespace qv::platform {

/// Keeps freed memory in the process's heap for reuse rather than returning it to the system
/// after each free. Call once at start-up, before the renderer starts; later calls change nothing.
void KeepFreedMemoryForReuse();

/// Makes every thread that allocates for the first time from now on take its blocks from the
/// process's main heap, as the main thread does, instead of a heap of its own. A software Vulkan
/// driver bins a frame's triangles on its queue thread: in a heap of that thread's own, the
/// blocks freed after each frame go back to the system whenever a whole part of that heap
/// empties, and the next frame faults them in again (a level's first 30 frames, while its lamp
/// shadows are redrawn, ran a sixth slower). Call before other threads start; later calls
/// change nothing.
void ShareMainHeapWithNewThreads();

/// While it runs, the pages the process's heap grows by are faulted in on a thread of its own,
/// one system call for each growth instead of one fault for each page on the thread that first
/// writes it, and the heap grows `ahead` bytes past each block that makes it grow, so the pages
/// are in before they are asked for. A software Vulkan driver's first frame on a level of a
/// million triangles takes about 190 MB of new heap for its triangle bins, faulted in page by
/// page on the queue thread that draws it (a third of that thread's time on a virtual
/// machine); the level load's own blocks come the same way. The heap's blocks lie where they
/// would have, and it ends at most `ahead` bytes further; but every page it grows by counts
/// toward the process's memory at once, also those of blocks taken and never written (on that
/// level about 40 MB more at the first frame). Needs freed memory kept for reuse
/// (KeepFreedMemoryForReuse); does nothing where the system cannot fault in ahead (before
/// Linux 5.14).
class HeapFaultAhead {
 public:
  HeapFaultAhead() = default;
  HeapFaultAhead(const HeapFaultAhead&) = delete;
  HeapFaultAhead& operator=(const HeapFaultAhead&) = delete;
  ~HeapFaultAhead() { Stop(); }

  /// Faults in from the heap's end as it is now: every block allocated afterwards (by any thread
  /// sharing the heap) that the heap grows for.
  void Start(std::size_t ahead);
  /// Ends the faulting in and the growth ahead; the pages already in stay.
  void Stop();
  bool Running() const { return thread_.joinable(); }
  /// The bytes faulted in so far (for the figures).
  std::size_t Faulted() const { return faulted_; }

 private:
  void Run(std::uintptr_t from);

  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::atomic<std::size_t> faulted_ = 0;
};

/// The pages this process has faulted in from the system so far (minor faults): what the setting
/// above saves, counted independently of the machine's load.
std::uint64_t PagesFaultedIn();

}  // namespace qv::platform
