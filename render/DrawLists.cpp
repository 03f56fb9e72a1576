// Visibility, draw lists and the frame's per-item GPU data.
//
// Inputs: Gather's items, batches and deforming list; the camera's frustum planes.
// Outputs: each item's visibility flags, the shared run / indirect command / instance arrays
// that every DrawList of the frame points into, the model matrices (storage binding 5), the
// previous model matrices (binding 9), the instance ids (attribute 6) and the indirect commands;
// `Draw` issues one multi-draw-indirect per material run of a list.
#include "app/Log.h"
#include "render/Gl.h"
#include "render/Material.h"
#include "render/Mesh.h"
#include "render/MeshPool.h"
#include "render/Renderer.h"
#include "render/Shader.h"
#include "scene/Scene.h"

namespace qv {
namespace {

constexpr GLuint kModelBinding = 5;
constexpr GLuint kPrevModelBinding = 9;

// Leaves `buffer` bound to `target`; the glBufferSubData calls that follow rely on that.
// Respecifying the storage also lets the driver hand out new memory while earlier draws still read
// the old.
void Recreate(GLenum target, GLuint buffer, size_t bytes, const void* data, GLenum usage) {
  gl::glBindBuffer(target, buffer);
  gl::glBufferData(target, static_cast<GLsizeiptr>(bytes), data, usage);
}

}  // namespace

// Tests items [begin, end) and writes only their own flags, so disjoint ranges can run on several
// threads. The tally is kept locally and added once, which leaves the atomic as the only shared
// write; relaxed order is enough for a plain sum.
void Renderer::CullItems(size_t begin, size_t end, std::atomic<uint32_t>& culled) {
  uint32_t count = 0;
  for (size_t i = begin; i < end; ++i) {
    DrawItem& item = items_[i];
    if (!item.boxValid) {
      // An item without a valid box can't be tested, so it gets every bit and is not counted as
      // culled.
      item.flags = ~0u;  // visible everywhere, casting into every cascade
      continue;
    }
    item.flags = 0;
    if (BoxIntersectsPlanes(frame_.planes, item.boxCenter, item.boxHalfExtents)) {
      item.flags |= DrawItem::kCameraBit;
    } else {
      ++count;
    }
    // Sun cascades set bits 1..4 once the shadow pass provides their planes.
  }
  culled.fetch_add(count, std::memory_order_relaxed);
}

// Appends the accepted items to the frame's shared arrays and returns index ranges into them.
// Indices stay valid when a later list makes the vectors grow, where pointers would not. Deforming
// items are listed one by one; the batches become instanced runs.
Renderer::DrawList Renderer::BuildDrawLists(const std::function<bool(const DrawItem&)>& accepts) {
  DrawList list;
  list.firstItem = individualItems_.size();
  for (uint32_t index : deformingItems_) {
    if (accepts(items_[index])) individualItems_.push_back(index);
  }
  list.endItem = individualItems_.size();

  list.firstRun = runs_.size();
  for (uint32_t b : batchOrder_) {
    const DrawBatch& batch = batches_[b];
    // With 10 entries already in `instanceItems_` and 3 of a batch's 5 items accepted, `first` is
    // 10 and `appended` 3. The command's base instance is then 10, so its instances read their ids
    // from entries 10 to 12.
    const uint32_t first = static_cast<uint32_t>(instanceItems_.size());
    for (uint32_t k = batch.first; k < batch.first + batch.count; ++k) {
      const uint32_t index = batchSortedItems_[k];
      if (accepts(items_[index])) instanceItems_.push_back(index);
    }
    const uint32_t appended = static_cast<uint32_t>(instanceItems_.size()) - first;
    // A batch with nothing accepted adds neither a run nor a command. The two arrays are pushed in
    // pairs, so run r is always command r, which Draw depends on.
    if (appended == 0) continue;
    runs_.push_back({b, first, appended});
    commands_.push_back({static_cast<uint32_t>(batch.mesh->Indices().size()), appended,
                         static_cast<uint32_t>(batch.mesh->IndexOffset()),
                         static_cast<uint32_t>(batch.mesh->VertexOffset()), first});
  }
  list.endRun = runs_.size();
  return list;
}

// Call after the frame's last BuildDrawLists and before Draw: the instance ids and commands are
// copied as they stand now.
void Renderer::UploadFrameData() {
  const size_t items = items_.size();
  // A partial update needs buffers that already hold this many matrices; a different item count
  // takes the full path, which allocates them again.
  const bool partial = unchanged_ && items == uploadedItems_ && items >= 1;
  if (partial) {
    if (changedEnd_ > changedFirst_) {
      // A matrix is 64 bytes: changed items 3 and 4 (first 3, end 5) give offset 192 and 128
      // bytes. An empty range uploads nothing.
      const GLintptr offset = static_cast<GLintptr>(changedFirst_) * 64;
      const GLsizeiptr bytes = static_cast<GLsizeiptr>(changedEnd_ - changedFirst_) * 64;
      gl::glBindBuffer(GL_SHADER_STORAGE_BUFFER, modelBuffer_);
      gl::glBufferSubData(GL_SHADER_STORAGE_BUFFER, offset, bytes, &modelMatrices_[changedFirst_]);
      gl::glBindBuffer(GL_SHADER_STORAGE_BUFFER, prevModelBuffer_);
      gl::glBufferSubData(GL_SHADER_STORAGE_BUFFER, offset, bytes, &prevModelMatrices_[changedFirst_]);
    }
  } else {
    // Never zero-sized: one matrix of space without items.
    const size_t bytes = std::max<size_t>(1, items) * 64;
    Recreate(GL_SHADER_STORAGE_BUFFER, modelBuffer_, bytes, nullptr, GL_DYNAMIC_DRAW);
    if (items) gl::glBufferSubData(GL_SHADER_STORAGE_BUFFER, 0, items * 64, modelMatrices_.data());
    Recreate(GL_SHADER_STORAGE_BUFFER, prevModelBuffer_, bytes, nullptr, GL_DYNAMIC_DRAW);
    if (items) gl::glBufferSubData(GL_SHADER_STORAGE_BUFFER, 0, items * 64, prevModelMatrices_.data());
  }
  gl::glBindBufferBase(GL_SHADER_STORAGE_BUFFER, kModelBinding, modelBuffer_);
  gl::glBindBufferBase(GL_SHADER_STORAGE_BUFFER, kPrevModelBinding, prevModelBuffer_);
  uploadedItems_ = items;

  // Instance ids and commands are rewritten on each call, even when the matrices are not, since
  // the lists can differ while the items stay the same.
  Recreate(GL_ARRAY_BUFFER, instanceBuffer_, std::max<size_t>(1, instanceItems_.size()) * 4, nullptr, GL_STREAM_DRAW);
  if (!instanceItems_.empty()) {
    gl::glBufferSubData(GL_ARRAY_BUFFER, 0, static_cast<GLsizeiptr>(instanceItems_.size() * 4), instanceItems_.data());
  }
  MeshPool::Instance().BindInstanceIds(instanceBuffer_);

  Recreate(GL_DRAW_INDIRECT_BUFFER, indirectBuffer_,
           std::max<size_t>(1, commands_.size()) * sizeof(DrawElementsIndirectCommand), nullptr, GL_STREAM_DRAW);
  if (!commands_.empty()) {
    gl::glBufferSubData(GL_DRAW_INDIRECT_BUFFER, 0,
                        static_cast<GLsizeiptr>(commands_.size() * sizeof(DrawElementsIndirectCommand)),
                        commands_.data());
  }
}

// Handles a list in two halves: the individual items with uniforms per object, then the batched
// runs from the indirect buffer. The run numbers become byte offsets into that buffer, so it must
// hold the commands the list was built with.
void Renderer::Draw(Shader& shader, const DrawList& list, bool withMaterials, bool cullBackFaces, int vgSet,
                    bool /*skipAlphaMaskedVg*/) {
  // -1 unset, else the face-culling state last applied.
  int culling = -1;
  // Changes GL state only when the wanted culling differs from the last applied. A missing
  // material counts as single-sided, and with `cullBackFaces` false culling is off for all.
  auto applyCulling = [&](const Material* material) {
    const int wanted = cullBackFaces && !(material && material->doubleSided) ? 1 : 0;
    if (wanted == culling) return;
    if (wanted) {
      gl::glEnable(GL_CULL_FACE);
    } else {
      gl::glDisable(GL_CULL_FACE);
    }
    culling = wanted;
  };

  for (uint64_t k = list.firstItem; k < list.endItem; ++k) {
    const uint32_t index = individualItems_[k];
    const DrawItem& item = items_[index];
    bool objectSet = false;
    for (const MeshPart& part : *item.parts) {
      const Material* material = part.material.get();
      if (!part.mesh || (material && (material->alphaMode == Material::kBlend || material->transmission > 0.0f))) {
        continue;
      }
      // Object uniforms wait for the first part that passes the test above, so an item whose parts
      // are all skipped sets none, and the matrix inverse is taken once per item.
      if (!objectSet) {
        const glm::mat4 model =
            SetObjectUniforms(passContext_, shader, item.entity, *item.world, prevModelMatrices_[index]);
        // The inverse transpose keeps normals perpendicular to their surfaces under non-uniform
        // scale.
        if (withMaterials) shader.Set("uNormalMatrix", glm::transpose(glm::inverse(model)));
        objectSet = true;
      }
      if (withMaterials) {
        SetMaterial(shader, material ? *material : *defaultMaterial_);
        // Forgetting the applied state makes applyCulling issue its call again, whatever
        // SetMaterial did to face culling.
        culling = -1;
      }
      applyCulling(material);
      SetMorphUniforms(passContext_, shader, item.entity, *part.mesh);
    }
  }

  // Skinning and morph values may remain from the last individual item and would otherwise apply
  // to the batched meshes.
  shader.Set("uSkinned", 0);
  shader.Set("uMorphCount", 0);
  shader.Set("uInstanced", 1);
  MeshPool::Instance().BindVertexArray();
  gl::glBindBuffer(GL_DRAW_INDIRECT_BUFFER, indirectBuffer_);
  // Only neighbouring runs merge, so the order of `batchOrder_` decides how many calls are made.
  // If runs 4 to 8 have materials A A B B B, the first call starts at command 4 with a count of 2,
  // the second at command 6 with a count of 3.
  for (uint64_t r = list.firstRun; r < list.endRun;) {
    const Material* material = batches_[runs_[r].batch].material;
    const bool doubleSided = material && material->doubleSided;
    uint64_t end = r + 1;
    // Runs sharing the material (with materials) or the culling (without) are one draw.
    while (end < list.endRun) {
      const Material* next = batches_[runs_[end].batch].material;
      const bool same = withMaterials ? next == material : (next && next->doubleSided) == doubleSided;
      if (!same) break;
      ++end;
    }
    if (withMaterials) {
      SetMaterial(shader, material ? *material : *defaultMaterial_);
      culling = -1;
    }
    applyCulling(material);
    gl::glMultiDrawElementsIndirect(GL_TRIANGLES, GL_UNSIGNED_INT,
                                    reinterpret_cast<const void*>(r * sizeof(DrawElementsIndirectCommand)),
                                    static_cast<GLsizei>(end - r), 0);
    // Counts multi-draw calls, not the commands inside them.
    ++stats_.draws;
    if (withMaterials) {
      for (uint64_t k = r; k < end; ++k) {
        if (runs_[k].instanceCount >= 2) stats_.instanced += runs_[k].instanceCount;
      }
    }
    r = end;
  }
  // Virtual-geometry sets draw here once their culling pass exists.
  (void)vgSet;
  // Cleared again because the individual half of the next Draw doesn't set it itself.
  shader.Set("uInstanced", 0);
}

}  // namespace qv
