/*
 * Hands out vertex and index ranges from two growable GL buffers and keeps one vertex array
 * pointed at them. Each arena holds its free space as a map from start slot to length: Alloc
 * carves from it, Free merges back into it, and Grow adds new slots through Free. Growing replaces
 * the GL buffer name, so the vertex array must be built again: Reserve does that itself, while
 * Alloc reports the growth through grew.
 */
#include "render/MeshPool.h"

#include <algorithm>
#include <cstddef>

#include "render/GlObjects.h"
#include "render/Gl.h"
#include "render/core/Mesh.h"

namespace qv {

uint64_t MeshPool::Arena::Alloc(uint64_t count, bool& grew) {
  if (count == 0) return 0;
  for (;;) {
    for (auto it = freeRanges.begin(); it != freeRanges.end(); ++it) {
      const auto [start, length] = *it;
      if (length < count) continue;
      freeRanges.erase(it);
      if (length > count) freeRanges.emplace(start + count, length - count);
      return start;
    }
    // One growth is enough, because it adds at least count free slots at the end. With capacity
    // 100 fully in use, a request for 250 grows to max(200, 350) = 350 and the next scan returns
    // slot 100.
    Grow(std::max(2 * capacity, capacity + count));
    grew = true;
  }
}

bool MeshPool::Arena::Reserve(uint64_t count) {
  uint64_t tail = 0;
  if (!freeRanges.empty()) {
    const auto& [start, length] = *freeRanges.rbegin();
    if (start + length == capacity) tail = length;
  }
  // With capacity 100 and slots 70 to 99 free, a request for 50 grows by 20; Free joins the new
  // slots to the tail, giving one range of 50.
  if (count <= tail) return false;
  Grow(capacity + (count - tail));
  return true;
}

void MeshPool::Arena::Free(uint64_t start, uint64_t count) {
  if (count == 0) return;
  if (auto next = freeRanges.find(start + count); next != freeRanges.end()) {
    count += next->second;
    freeRanges.erase(next);
  }
  // The following neighbour is already counted in count, so extending the preceding range closes
  // both sides: freeing 10..19 between free 0..9 and 20..29 leaves one range of 30.
  auto after = freeRanges.lower_bound(start);
  if (after != freeRanges.begin()) {
    auto before = std::prev(after);
    if (before->first + before->second == start) {
      before->second += count;
      return;
    }
  }
  freeRanges.emplace(start, count);
}

void MeshPool::Arena::Grow(uint64_t newCapacity) {
  if (GlObjectsEnabled()) {
    GLuint grown = 0;
    gl::glGenBuffers(1, &grown);
    gl::glBindBuffer(GL_COPY_WRITE_BUFFER, grown);
    gl::glBufferData(GL_COPY_WRITE_BUFFER, static_cast<GLsizeiptr>(newCapacity * elementSize), nullptr, GL_STATIC_DRAW);
    if (buffer != 0) {
      gl::glBindBuffer(GL_COPY_READ_BUFFER, buffer);
      gl::glCopyBufferSubData(GL_COPY_READ_BUFFER, GL_COPY_WRITE_BUFFER, 0, 0,
                              static_cast<GLsizeiptr>(capacity * elementSize));
      gl::glDeleteBuffers(1, &buffer);
    }
    buffer = grown;
  }
  const uint64_t oldCapacity = capacity;
  capacity = newCapacity;
  Free(oldCapacity, newCapacity - oldCapacity);
}

MeshPool& MeshPool::Instance() {
  static MeshPool* pool = new MeshPool();  // never destroyed: meshes may outlive static teardown
  return *pool;
}

void MeshPool::Reserve(uint64_t vertexCount, uint64_t indexCount) {
  const bool grewVertices = vertices.Reserve(vertexCount);
  const bool grewIndices = indices.Reserve(indexCount);
  if ((grewVertices || grewIndices) && vertexArray != 0) BuildVertexArray();
}

void MeshPool::BuildVertexArray() {
  if (vertexArray == 0) gl::glGenVertexArrays(1, &vertexArray);
  GLint previous = 0;
  gl::glGetIntegerv(GL_VERTEX_ARRAY_BINDING, &previous);
  gl::glBindVertexArray(vertexArray);

  struct Attribute {
    GLuint location;
    GLint components;
    size_t offset;
  };
  static constexpr Attribute kAttributes[] = {
      {0, 3, offsetof(Vertex, position)},   {1, 3, offsetof(Vertex, normal)}, {2, 2, offsetof(Vertex, uv)},
      {3, 4, offsetof(Vertex, tangent)},    {4, 4, offsetof(Vertex, joints)}, {5, 4, offsetof(Vertex, weights)},
      {7, 2, offsetof(Vertex, lightmapUv)},
  };
  // glVertexAttribPointer records the buffer bound to GL_ARRAY_BUFFER when it is called, so this
  // bind has to come first.
  gl::glBindBuffer(GL_ARRAY_BUFFER, vertices.buffer);
  for (const Attribute& a : kAttributes) {
    gl::glEnableVertexAttribArray(a.location);
    gl::glVertexAttribPointer(a.location, a.components, GL_FLOAT, GL_FALSE, sizeof(Vertex),
                              reinterpret_cast<const void*>(a.offset));
  }
  // The element buffer binding is part of the vertex array's state, so it is set while that array
  // is bound.
  gl::glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, indices.buffer);
  gl::glBindVertexArray(static_cast<GLuint>(previous));
}

void MeshPool::BindVertexArray() const { gl::glBindVertexArray(vertexArray); }

void MeshPool::BindInstanceIds(uint32_t buffer) {
  if (vertexArray == 0) return;
  gl::glBindVertexArray(vertexArray);
  gl::glBindBuffer(GL_ARRAY_BUFFER, buffer);
  gl::glEnableVertexAttribArray(6);
  gl::glVertexAttribIPointer(6, 1, GL_UNSIGNED_INT, sizeof(uint32_t), nullptr);
  gl::glVertexAttribDivisor(6, 1);
}

}  // namespace qv
