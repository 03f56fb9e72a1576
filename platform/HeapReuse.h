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

/// The pages this process has faulted in from the system so far (minor faults): what the setting
/// above saves, counted independently of the machine's load.
std::uint64_t PagesFaultedIn();

}  // namespace qv::platform
