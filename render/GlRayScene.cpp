/*
 * Mirrors the lists that RayScene builds on the CPU into OpenGL buffers and a texture array for
 * the ray tracing shaders. Upload runs Build, then compares build counts, capacities and texture
 * versions with what it last sent, to choose between new buffers, a tail write and a texture
 * rebuild. The mesh lists have a committed front part, which stays in place between full uploads,
 * and a tail behind it that is written again on each call. Bind expects an earlier Upload, and the
 * calls here need a current context.
 */
#include "render/GlRayScene.h"

#include <algorithm>

#include "app/core/Log.h"
#include "render/Gl.h"
#include "render/Shader.h"
#include "render/core/Texture.h"

namespace qv {
namespace {

// Indexes buffers_, and Bind puts entry i at storage binding i + 1, so reordering these names also
// means changing the shader's bindings.
enum Slot { kTlasNodes, kTlasIndex, kInstances, kMeshNodes, kTris, kAttrs, kMaterials };

// Re-specifies a buffer with a list, at least one zero element when the list is empty.
template <class T>
void UploadList(uint32_t& buffer, const std::vector<T>& list) {
  if (buffer == 0) gl::glGenBuffers(1, &buffer);
  gl::glBindBuffer(GL_SHADER_STORAGE_BUFFER, buffer);
  // An empty list still gets a buffer with storage, so there is something to bind. glBufferData
  // copies during the call, which makes a local enough.
  const T zero{};
  const T* data = list.empty() ? &zero : list.data();
  const size_t count = std::max<size_t>(1, list.size());
  gl::glBufferData(GL_SHADER_STORAGE_BUFFER, static_cast<GLsizeiptr>(count * sizeof(T)), data, GL_DYNAMIC_DRAW);
}

// Allocates room for `capacity` elements and writes the list at the start.
template <class T>
void AllocateList(uint32_t& buffer, size_t capacity, const std::vector<T>& list) {
  if (buffer == 0) gl::glGenBuffers(1, &buffer);
  gl::glBindBuffer(GL_SHADER_STORAGE_BUFFER, buffer);
  // Allocates without data: the elements past the end of the list stay undefined until UploadTail
  // writes them.
  gl::glBufferData(GL_SHADER_STORAGE_BUFFER, static_cast<GLsizeiptr>(std::max<size_t>(1, capacity) * sizeof(T)),
                   nullptr, GL_DYNAMIC_DRAW);
  if (!list.empty()) {
    gl::glBufferSubData(GL_SHADER_STORAGE_BUFFER, 0, static_cast<GLsizeiptr>(list.size() * sizeof(T)), list.data());
  }
}

template <class T>
void UploadTail(uint32_t buffer, const std::vector<T>& list, size_t from) {
  // Also keeps the unsigned subtraction below from wrapping. With 1000 elements and from = 800,
  // the last 200 are written, starting at byte 800 * sizeof(T).
  if (list.size() <= from) return;
  gl::glBindBuffer(GL_SHADER_STORAGE_BUFFER, buffer);
  gl::glBufferSubData(GL_SHADER_STORAGE_BUFFER, static_cast<GLintptr>(from * sizeof(T)),
                      static_cast<GLsizeiptr>((list.size() - from) * sizeof(T)), list.data() + from);
}

// Room for the per-frame (skinned) part to double before the buffer must grow.
size_t Capacity(size_t total, size_t committed) {
  // With 1000 elements of which 800 are committed this gives 1200: the 800 plus twice the 200 that
  // change per frame. Zero comes out when both counts are zero, and becomes 1.
  const size_t c = 2 * total - committed;
  return c == 0 ? 1 : c;
}

}  // namespace

bool GlRayScene::Upload(const Scene& scene) {
  // Asked once per object, and before Build, so that Build runs with the lowered limit. The
  // driver's answer can lower maxLayers_ but not raise it.
  if (!layerLimitRead_) {
    GLint layers = 0;
    gl::glGetIntegerv(GL_MAX_ARRAY_TEXTURE_LAYERS, &layers);
    if (layers > 0) maxLayers_ = std::min(maxLayers_, static_cast<int>(layers));
    layerLimitRead_ = true;
  }
  const bool changed = Build(scene);
  const size_t nodes = meshNodes_.size(), tris = tris_.size();
  // New buffers are needed after a changed build count, on first use or after a release, and when
  // a list outgrows its room. Attributes have no test of their own because they share the triangle
  // capacity.
  if (builtCount_ != uploadedCount_ || buffers_[kMeshNodes] == 0 || nodes > nodeCapacity_ || tris > triCapacity_) {
    nodeCapacity_ = Capacity(nodes, committedNodes_);
    triCapacity_ = Capacity(tris, committedTris_);
    AllocateList(buffers_[kMeshNodes], nodeCapacity_, meshNodes_);
    AllocateList(buffers_[kTris], triCapacity_, tris_);
    AllocateList(buffers_[kAttrs], triCapacity_, attrs_);
    uploadedCount_ = builtCount_;
  } else if (tris > committedTris_) {
    UploadTail(buffers_[kMeshNodes], meshNodes_, committedNodes_);
    UploadTail(buffers_[kTris], tris_, committedTris_);
    UploadTail(buffers_[kAttrs], attrs_, committedTris_);
  }
  // These four lists are sent whole on each call, whether or not Build reported a change.
  UploadList(buffers_[kTlasNodes], tlasNodes_);
  UploadList(buffers_[kTlasIndex], tlasIndex_);
  UploadList(buffers_[kInstances], instances_);
  UploadList(buffers_[kMaterials], materials_);
  gl::glBindBuffer(GL_SHADER_STORAGE_BUFFER, 0);
  if (textureVersion_ != uploadedVersion_ || textureArray_ == 0) UploadTextures();
  return changed;
}

void GlRayScene::UploadTextures() {
  if (!resampleLinked_) {
    if (!resample_) resample_ = std::make_unique<Shader>();
    if (!resample_->LinkCompute("tex_to_layer.comp")) return;  // logged; the next upload tries again
    resampleLinked_ = true;
  }
  // Recorded only after the program has linked, so a failed link leaves the old version in place
  // and the next Upload comes back here.
  uploadedVersion_ = textureVersion_;
  if (textureArray_ != 0) gl::glDeleteTextures(1, &textureArray_);
  // A texture array needs at least one layer; with no textures that layer is allocated but not
  // written.
  textureArrayLayers_ = std::max(1, static_cast<int>(textures_.size()));
  gl::glGenTextures(1, &textureArray_);
  gl::glBindTexture(GL_TEXTURE_2D_ARRAY, textureArray_);
  gl::glTexImage3D(GL_TEXTURE_2D_ARRAY, 0, GL_RGBA16F, kTextureSize, kTextureSize, textureArrayLayers_, 0, GL_RGBA,
                   GL_HALF_FLOAT, nullptr);
  // Only level 0 exists. The default minifying filter expects mipmaps and would leave the array
  // incomplete.
  gl::glTexParameteri(GL_TEXTURE_2D_ARRAY, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
  gl::glTexParameteri(GL_TEXTURE_2D_ARRAY, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
  gl::glTexParameteri(GL_TEXTURE_2D_ARRAY, GL_TEXTURE_WRAP_S, GL_REPEAT);
  gl::glTexParameteri(GL_TEXTURE_2D_ARRAY, GL_TEXTURE_WRAP_T, GL_REPEAT);
  gl::glBindTexture(GL_TEXTURE_2D_ARRAY, 0);

  resample_->Use();
  resample_->Set("uSize", kTextureSize);
  // GL_TRUE binds the array with its layers at once, so the loop only changes uLayer and the
  // source texture between dispatches.
  gl::glBindImageTexture(0, textureArray_, 0, GL_TRUE, 0, GL_WRITE_ONLY, GL_RGBA16F);
  gl::glActiveTexture(GL_TEXTURE0);
  for (size_t i = 0; i < textures_.size(); ++i) {
    resample_->Set("uLayer", static_cast<int>(i));
    gl::glBindTexture(GL_TEXTURE_2D, textures_[i]->GlName());
    gl::glDispatchCompute(kTextureSize / 8, kTextureSize / 8, 1);
  }
  gl::glBindTexture(GL_TEXTURE_2D, 0);
  // Image writes are not ordered against later texture reads by themselves; without this barrier a
  // following draw or dispatch could sample old texels.
  gl::glMemoryBarrier(GL_TEXTURE_FETCH_BARRIER_BIT);
}

void GlRayScene::Bind(Shader& program) const {
  for (int i = 0; i < 7; ++i) gl::glBindBufferBase(GL_SHADER_STORAGE_BUFFER, static_cast<GLuint>(i + 1), buffers_[i]);
  gl::glActiveTexture(GL_TEXTURE10);
  gl::glBindTexture(GL_TEXTURE_2D_ARRAY, textureArray_);
  gl::glActiveTexture(GL_TEXTURE0);
  program.Set("uRtInstanceCount", static_cast<int>(instanceCount_));
}

void GlRayScene::ReleaseGpu() {
  // Names go back to 0 so that a second release does nothing and the next Upload creates the
  // objects again.
  for (uint32_t& b : buffers_) {
    if (b != 0) gl::glDeleteBuffers(1, &b);
    b = 0;
  }
  if (textureArray_ != 0) gl::glDeleteTextures(1, &textureArray_);
  textureArray_ = 0;
  textureArrayLayers_ = 0;
}

// Constructor and destructor are defined here because the unique_ptr member needs the complete
// Shader type, which the header only declares.
GlRayScene::GlRayScene() = default;

GlRayScene::~GlRayScene() { ReleaseGpu(); }

void GlRayScene::Clear() {
  ReleaseGpu();
  RayScene::Clear();
  uploadedCount_ = 0;
  nodeCapacity_ = triCapacity_ = 0;
  uploadedVersion_ = 0;
}

int UploadRayLights(const Scene& scene, uint32_t& buffer, std::vector<GpuLight>* lights) {
  std::vector<GpuLight> list = RayScene::CollectLights(scene);
  UploadList(buffer, list);
  gl::glBindBuffer(GL_SHADER_STORAGE_BUFFER, 0);
  // Taken before the list is moved out, since a moved-from vector no longer has a dependable size.
  const int n = static_cast<int>(list.size());
  if (lights) *lights = std::move(list);
  return n;
}

}  // namespace qv
