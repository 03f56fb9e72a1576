#pragma once
#include <cstdint>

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

/// The pages this process has faulted in from the system so far (minor faults): what the setting
/// above saves, counted independently of the machine's load.
std::uint64_t PagesFaultedIn();

}  // namespace qv::platform
