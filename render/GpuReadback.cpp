/*
 * Carries compute results to CPU-visible memory in rounds. Begin reserves a slot and clears the
 * GPU buffer, the caller dispatches, and Copy queues the transfer and its fence. A non-null fence
 * marks a slot as busy. The round's size travels from Begin to Copy in sizeInUse, so a round must
 * be copied before the next Begin.
 */
#include "render/GpuReadback.h"

#include <algorithm>

namespace qv {
namespace {

// Used for both the storage and the mapping, because a persistent, coherent mapping is only
// allowed on storage created with those flags.
constexpr GLbitfield kPersistentFlags =
    GL_MAP_READ_BIT | GL_MAP_WRITE_BIT | GL_MAP_PERSISTENT_BIT | GL_MAP_COHERENT_BIT;

}  // namespace

int GpuReadback::Begin(size_t size) {
  int slot = -1;
  for (int i = 0; i < static_cast<int>(copies.size()) && slot < 0; ++i) {
    if (copies[i].fence == nullptr) slot = i;
  }
  if (slot < 0) return -1;

  ReadbackCopy& copy = copies[slot];
  // Only the free slot chosen above is replaced, so pending rounds keep their buffers. A request
  // for 100 bytes allocates 256, one for 1000 allocates 1000.
  if (copy.capacity < size) {
    if (copy.buffer != 0) {
      gl::glBindBuffer(GL_SHADER_STORAGE_BUFFER, copy.buffer);
      gl::glUnmapBuffer(GL_SHADER_STORAGE_BUFFER);
      gl::glDeleteBuffers(1, &copy.buffer);
    }
    copy.capacity = std::max(size, kMinCapacity);
    gl::glGenBuffers(1, &copy.buffer);
    gl::glBindBuffer(GL_SHADER_STORAGE_BUFFER, copy.buffer);
    gl::glBufferStorage(GL_SHADER_STORAGE_BUFFER, static_cast<GLsizeiptr>(copy.capacity), nullptr, kPersistentFlags);
    copy.mapped =
        gl::glMapBufferRange(GL_SHADER_STORAGE_BUFFER, 0, static_cast<GLsizeiptr>(copy.capacity), kPersistentFlags);
  }
  if (gpuCapacity < size) {
    if (gpuBuffer != 0) gl::glDeleteBuffers(1, &gpuBuffer);
    gpuCapacity = std::max(size, kMinCapacity);
    gl::glGenBuffers(1, &gpuBuffer);
    gl::glBindBuffer(GL_SHADER_STORAGE_BUFFER, gpuBuffer);
    gl::glBufferData(GL_SHADER_STORAGE_BUFFER, static_cast<GLsizeiptr>(gpuCapacity), nullptr, GL_DYNAMIC_COPY);
  }
  gl::glBindBuffer(GL_SHADER_STORAGE_BUFFER, gpuBuffer);
  const GLuint zero = 0;
  const size_t cleared = (size + 3) / 4 * 4;
  gl::glClearBufferSubData(GL_SHADER_STORAGE_BUFFER, GL_R32UI, 0, static_cast<GLsizeiptr>(cleared), GL_RED_INTEGER,
                           GL_UNSIGNED_INT, &zero);
  sizeInUse = size;
  return slot;
}

GLsync GpuReadback::Copy(int slot) {
  ReadbackCopy& copy = copies[slot];
  // Makes the shader's writes visible to the buffer copy below.
  gl::glMemoryBarrier(GL_BUFFER_UPDATE_BARRIER_BIT);
  gl::glBindBuffer(GL_COPY_READ_BUFFER, gpuBuffer);
  gl::glBindBuffer(GL_COPY_WRITE_BUFFER, copy.buffer);
  gl::glCopyBufferSubData(GL_COPY_READ_BUFFER, GL_COPY_WRITE_BUFFER, 0, 0, static_cast<GLsizeiptr>(sizeInUse));
  // Has to come before the fence: once that signals, the copied bytes are also visible through the
  // mapping.
  gl::glMemoryBarrier(GL_CLIENT_MAPPED_BUFFER_BARRIER_BIT);
  copy.fence = gl::glFenceSync(GL_SYNC_GPU_COMMANDS_COMPLETE, 0);
  return copy.fence;
}

// Frees the slots but keeps their buffers mapped for later rounds.
void GpuReadback::ClearFences() {
  for (ReadbackCopy& copy : copies) {
    if (copy.fence) gl::glDeleteSync(copy.fence);
    copy.fence = nullptr;
  }
}

void GpuReadback::Destroy() {
  ClearFences();
  for (ReadbackCopy& copy : copies) {
    if (copy.buffer != 0) {
      gl::glBindBuffer(GL_SHADER_STORAGE_BUFFER, copy.buffer);
      gl::glUnmapBuffer(GL_SHADER_STORAGE_BUFFER);
      gl::glDeleteBuffers(1, &copy.buffer);
    }
    // Drops the stale mapping pointer and the capacity too, so a later Begin allocates afresh.
    copy = ReadbackCopy{};
  }
  if (gpuBuffer != 0) gl::glDeleteBuffers(1, &gpuBuffer);
  gpuBuffer = 0;
  gpuCapacity = 0;
  sizeInUse = 0;
}

}  // namespace qv
