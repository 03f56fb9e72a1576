#pragma once
// Large pages for big buffers that are written once, front to back: on Linux every 4 KiB page
// touched first costs a fault of its own (tens of microseconds on a busy virtual machine), a
// 2 MiB page one fault for 512 of them.
#include <cstddef>

namespace qv::platform {

/// Asks the system to back the whole 2 MiB pages inside [data, data + bytes) of heap memory with
/// large pages when they are first touched. Only a hint: memory already touched stays as it is,
/// and nothing happens where the system has no such pages or the range holds no whole one.
void AdviseLargePages(void* data, std::size_t bytes);

}  // namespace qv::platform
