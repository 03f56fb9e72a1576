/*
 * Connects Mesh and Texture to OpenGL through the GpuUpload interface. InstallGlUpload registers
 * one GlUpload object, whose methods place vertices and indices in the shared MeshPool and note
 * the resulting offsets in the mesh's MeshPlacement. Cluster index lists live in the same index
 * arena as the ordinary indices, while morph deltas and textures get GL objects of their own. The
 * free functions at the end draw and bind what was placed, with offsets counted in elements until
 * they reach OpenGL.
 */
#include "render/GlUpload.h"

#include "render/Gl.h"
#include "render/GlObjects.h"
#include "render/MeshPool.h"
#include "render/core/Mesh.h"
#include "render/core/Texture.h"

namespace qv {
namespace {

constexpr float kMaxAnisotropy = 8.0f;

// Offset and count are in elements: offset 100 with 4-byte elements starts at byte 400. The
// copy-write target is used for the transfer because binding to it leaves the current vertex array
// untouched, which the element array target would not.
void Upload(const MeshPool::Arena& arena, uint64_t offset, const void* data, uint64_t count) {
  if (count == 0) return;
  gl::glBindBuffer(GL_COPY_WRITE_BUFFER, arena.buffer);
  gl::glBufferSubData(GL_COPY_WRITE_BUFFER, static_cast<GLintptr>(offset * arena.elementSize),
                      static_cast<GLsizeiptr>(count * arena.elementSize), data);
}

/// Anisotropic filtering only for images with texels to filter: a one-texel image (the
/// renderer's solid stand-ins for missing material textures) sampled with zero UV derivatives,
/// as on a mesh without texture coordinates, comes back black from some drivers.
void SetSampling(GLint minFilter, int width, int height) {
  // Acts on whichever 2D texture is bound, so the callers keep theirs bound until this returns.
  gl::glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, minFilter);
  gl::glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
  gl::glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_REPEAT);
  gl::glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_REPEAT);
  if (width > 1 || height > 1) gl::glTexParameterf(GL_TEXTURE_2D, GL_TEXTURE_MAX_ANISOTROPY, kMaxAnisotropy);
}

// Holds no state: what belongs to a mesh is in its MeshPlacement, and what is shared is in
// MeshPool.
class GlUpload final : public GpuUpload {
 public:
  bool Active() const override { return GlObjectsEnabled(); }

  void PlaceMesh(Mesh& mesh) override {
    MeshPlacement& place = PlacementOf(mesh);
    MeshPool& pool = MeshPool::Instance();
    // Remembered separately because the initial Grow calls do not report through grew, yet the
    // first mesh still needs a vertex array.
    const bool vertexArrayMissing = pool.vertexArray == 0;
    if (pool.vertices.capacity == 0) pool.vertices.Grow(MeshPool::kInitialVertices);
    if (pool.indices.capacity == 0) pool.indices.Grow(MeshPool::kInitialIndices);
    bool grew = false;
    place.vertexOffset = pool.vertices.Alloc(mesh.Vertices().size(), grew);
    place.indexOffset = pool.indices.Alloc(mesh.Indices().size(), grew);
    // Done once after both allocations, so a single rebuild covers growth of either arena. The
    // uploads follow, so they write to the buffers the arenas hold after growing.
    if (vertexArrayMissing || grew) pool.BuildVertexArray();
    Upload(pool.vertices, place.vertexOffset, mesh.Vertices().data(), mesh.Vertices().size());
    Upload(pool.indices, place.indexOffset, mesh.Indices().data(), mesh.Indices().size());
  }

  // Ranges are given back by offset and element count, so the mesh's lists must still have the
  // sizes they had in PlaceMesh. The placement is not reset, which means one release per placed
  // mesh.
  void ReleaseMesh(Mesh& mesh) override {
    MeshPlacement& place = PlacementOf(mesh);
    MeshPool& pool = MeshPool::Instance();
    pool.vertices.Free(place.vertexOffset, mesh.Vertices().size());
    pool.indices.Free(place.indexOffset, mesh.Indices().size());
    pool.indices.Free(place.clusterIndexOffset, place.clusterIndexCount);
    if (place.morphBuffer != 0) gl::glDeleteBuffers(1, &place.morphBuffer);
  }

  void PlaceMorphTargets(Mesh& mesh, const std::vector<glm::vec4>& records) override {
    MeshPlacement& place = PlacementOf(mesh);
    // The buffer name is kept when targets are set again; glBufferData then replaces the old
    // contents and size.
    if (place.morphBuffer == 0) gl::glGenBuffers(1, &place.morphBuffer);
    gl::glBindBuffer(GL_SHADER_STORAGE_BUFFER, place.morphBuffer);
    gl::glBufferData(GL_SHADER_STORAGE_BUFFER, static_cast<GLsizeiptr>(records.size() * sizeof(glm::vec4)),
                     records.data(), GL_STATIC_DRAW);
    gl::glBindBuffer(GL_SHADER_STORAGE_BUFFER, 0);
  }

  void PlaceClusterIndices(Mesh& mesh, const std::vector<uint32_t>& list) override {
    MeshPlacement& place = PlacementOf(mesh);
    MeshPool& pool = MeshPool::Instance();
    // The old range goes back first, so the new list may take its space. Offset and count must
    // then be replaced together, because the next Free relies on the pair.
    pool.indices.Free(place.clusterIndexOffset, place.clusterIndexCount);
    bool grew = false;
    place.clusterIndexOffset = pool.indices.Alloc(list.size(), grew);  // 0 for an empty list
    place.clusterIndexCount = list.size();
    if (grew) pool.BuildVertexArray();
    Upload(pool.indices, place.clusterIndexOffset, list.data(), list.size());
  }

  uint32_t CreateTexture(const uint8_t* pixels, int width, int height, bool srgb) override {
    uint32_t name = 0;
    gl::glGenTextures(1, &name);
    gl::glBindTexture(GL_TEXTURE_2D, name);
    // Rows are read as tightly packed. The setting is context state and stays at 1 afterwards.
    gl::glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    gl::glTexImage2D(GL_TEXTURE_2D, 0, srgb ? GL_SRGB8_ALPHA8 : GL_RGBA8, width, height, 0, GL_RGBA, GL_UNSIGNED_BYTE,
                     pixels);
    // The mipmaps must exist before sampling, as the filter chosen next reads them.
    gl::glGenerateMipmap(GL_TEXTURE_2D);
    SetSampling(GL_LINEAR_MIPMAP_LINEAR, width, height);
    return name;
  }

  // Takes ready-made BPTC levels, largest first, and generates none. The list must hold at least
  // one level, since the sampling choice reads levels[0].
  uint32_t CreateTexture(const std::vector<TextureMipLevel>& levels, bool srgb) override {
    uint32_t name = 0;
    gl::glGenTextures(1, &name);
    gl::glBindTexture(GL_TEXTURE_2D, name);
    const GLenum format = srgb ? GL_COMPRESSED_SRGB_ALPHA_BPTC_UNORM : GL_COMPRESSED_RGBA_BPTC_UNORM;
    for (size_t i = 0; i < levels.size(); ++i) {
      gl::glCompressedTexImage2D(GL_TEXTURE_2D, static_cast<GLint>(i), format, levels[i].width, levels[i].height, 0,
                                 static_cast<GLsizei>(levels[i].bytes.size()), levels[i].bytes.data());
    }
    // Five levels give a maximum of 4. With the default maximum, a chain that stops before one
    // texel would count as incomplete.
    gl::glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAX_LEVEL, static_cast<GLint>(levels.size()) - 1);
    SetSampling(levels.size() == 1 ? GL_LINEAR : GL_LINEAR_MIPMAP_LINEAR, levels[0].width, levels[0].height);
    return name;
  }

  void DeleteTexture(uint32_t name) override { gl::glDeleteTextures(1, &name); }
};

}  // namespace

void InstallGlUpload() {
  // Static because the registered pointer is used long after this function returns; calling again
  // installs the same object.
  static GlUpload upload;
  InstallGpuUpload(&upload);
}

void DrawMesh(const Mesh& mesh) {
  MeshPool::Instance().BindVertexArray();
  // The index offset is turned into bytes here, so 300 becomes 1200. The base vertex is added to
  // each index by the GPU, which lets indices stay relative to their own mesh wherever it sits in
  // the pool.
  gl::glDrawElementsBaseVertex(GL_TRIANGLES, static_cast<GLsizei>(mesh.Indices().size()), GL_UNSIGNED_INT,
                               reinterpret_cast<const void*>(mesh.IndexOffset() * sizeof(uint32_t)),
                               static_cast<GLint>(mesh.VertexOffset()));
}

void BindMorphBuffer(const Mesh& mesh, uint32_t binding) {
  // Without morph data the binding keeps whatever was bound before.
  if (mesh.MorphBuffer() != 0) gl::glBindBufferBase(GL_SHADER_STORAGE_BUFFER, binding, mesh.MorphBuffer());
}

// Leaves the chosen unit active for later texture calls.
void BindTexture(const Texture& texture, int unit) {
  if (!GlObjectsEnabled()) return;
  gl::glActiveTexture(GL_TEXTURE0 + unit);
  gl::glBindTexture(GL_TEXTURE_2D, texture.GlName());
}

}  // namespace qv
