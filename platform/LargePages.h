#pragma once
// Large pages for big buffers that are written once, front to back: on Linux every 4 KiB page
// touched first costs a fault of its own (tens of microseconds on a busy virtual machine), a
// 2 MiB page one fault for 512 of them.
#include <cstddef>
#include <memory>

namespace qv::platform {

/// Asks the system to back the whole 2 MiB pages inside [data, data + bytes) of heap memory with
/// large pages when they are first touched. Only a hint: memory already touched stays as it is,
/// and nothing happens where the system has no such pages or the range holds no whole one.
void AdviseLargePages(void* data, std::size_t bytes);

/// Faults in the whole pages inside [data, data + bytes) in one call, as if written, their
/// contents as they were: one system call instead of a fault for each page on the thread that
/// first writes it. False where the system cannot (before Linux 5.14); the pages then come as
/// they are written.
bool FaultInPages(void* data, std::size_t bytes);

struct FreeLargePages {
  void operator()(std::byte* data) const;
};
using LargePageMemory = std::unique_ptr<std::byte[], FreeLargePages>;

/// Uninitialised memory for `bytes`, aligned to 64 bytes. From 4 MiB on it starts on a 2 MiB
/// boundary and spans whole 2 MiB pages, all advised as above: memory from the heap starts
/// anywhere in a page, and the 4 KiB pages at either end of it, which no large page can cover,
/// cost about as much to touch as the rest of a big buffer. Throws std::bad_alloc, as new does,
/// when there is no memory.
LargePageMemory AllocateLargePages(std::size_t bytes);

}  // namespace qv::platform
