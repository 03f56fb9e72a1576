#pragma once
// Results a compute pass hands back to the CPU without stalling: the pass writes a GPU-side
// storage buffer, `Copy` moves it into one of three persistently mapped copies behind a fence,
// and the consumer reads a copy once its fence has signalled, up to three frames later.
//
// Consumer protocol, every frame: for each copy with a fence, glClientWaitSync(fence, 0, 0); on
// any answer but GL_TIMEOUT_EXPIRED read `mapped`, delete the fence and set it to null, which
// frees the copy for a later `Begin`.
//
// Main thread only.
#include <array>
#include <cstddef>

#include "render/Gl.h"

namespace qv {

struct GpuReadback {
  /// Buffers are never smaller than this many bytes.
  static constexpr size_t kMinCapacity = 256;

  struct ReadbackCopy {
    GLuint buffer = 0;
    void* mapped = nullptr;  // persistent, coherent mapping of the whole buffer
    size_t capacity = 0;     // bytes
    GLsync fence = nullptr;  // null: the copy is free
  };

  std::array<ReadbackCopy, 3> copies;
  GLuint gpuBuffer = 0;    // what the compute pass writes through a storage binding
  size_t gpuCapacity = 0;  // bytes
  size_t sizeInUse = 0;    // bytes of the current round

  GpuReadback() = default;
  ~GpuReadback() { Destroy(); }
  GpuReadback(const GpuReadback&) = delete;
  GpuReadback& operator=(const GpuReadback&) = delete;

  /// Prepares a round of `size` bytes: picks the first free copy, grows buffers as needed and
  /// clears the GPU-side buffer (left bound as the storage buffer). The slot 0-2, or -1 when all
  /// three copies are still pending (nothing is touched then).
  int Begin(size_t size);
  /// After the dispatch: copies the round into the slot's copy and fences it. Returns the fence.
  GLsync Copy(int slot);
  /// Drops every pending result without waiting (a level or GI volume reset).
  void ClearFences();
  /// Deletes fences and buffers and zeroes every field.
  void Destroy();
};

}  // namespace qv
