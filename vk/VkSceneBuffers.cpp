// Where the scene lives on the GPU while frames are drawn: the three shared mesh buffers every
// mesh is copied into once, the growth of the per-frame storage buffers, the particle free
// list, the material list, nearest-filtered texture twins and the per-entity cache upkeep.
//
// Descriptor rule: a frame record's scene sets are written only while no frame of that record
// can be running. The current record is written at once during its own frame; a write for the
// other record (or for both, outside a frame) is queued and applied when that record's next
// frame starts, after its fence wait. Old buffers live on through `vk::Context::Defer`.
#include <algorithm>
#include <functional>
#include <cstring>
#include <utility>

#include "app/core/Log.h"
#include "vk/VkRenderer.h"

namespace qv {
namespace {

constexpr VkBufferUsageFlags kMeshCopy = VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT;

}  // namespace

void VkRenderer::WriteSceneBufferEverywhere(uint32_t binding, VkBuffer buffer) {
  for (int slot = 0; slot < 2; ++slot) {
    FrameData& frame = frames_[slot];
    if (frame_.recording && slot == ctx_->currentSlot) {
      WriteFrameDescriptor(frame, binding, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, buffer, VK_NULL_HANDLE, VK_NULL_HANDLE,
                           VK_IMAGE_LAYOUT_UNDEFINED, 0);
      continue;
    }
    auto queued = std::find_if(frame.pendingWrites.begin(), frame.pendingWrites.end(),
                               [binding](const auto& write) { return write.first == binding; });
    if (queued != frame.pendingWrites.end()) {
      queued->second = buffer;
    } else {
      frame.pendingWrites.emplace_back(binding, buffer);
    }
  }
}

void VkRenderer::ApplyPendingWrites(FrameData& frame) {
  for (const auto& [binding, buffer] : frame.pendingWrites) {
    WriteFrameDescriptor(frame, binding, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, buffer, VK_NULL_HANDLE, VK_NULL_HANDLE,
                         VK_IMAGE_LAYOUT_UNDEFINED, 0);
  }
  frame.pendingWrites.clear();
  for (const FrameData::ImageWrite& write : frame.pendingImageWrites) {
    WriteFrameDescriptor(frame, write.binding, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, VK_NULL_HANDLE, write.view,
                         write.sampler, VK_IMAGE_LAYOUT_GENERAL, 0);
  }
  frame.pendingImageWrites.clear();
}

void VkRenderer::GrowMeshBuffer(vk::Buffer& buffer, VkDeviceSize used, VkDeviceSize needed, VkBufferUsageFlags usage) {
  if (buffer.buffer && buffer.size >= needed) return;
  vk::Buffer grown = ctx_->CreateBuffer(vk::MeshBufferBytes(needed), usage | kMeshCopy, false);
  if (!grown.buffer) return;  // logged by the context; the old buffer stays
  if (buffer.buffer && used > 0) {
    const vk::Buffer old = buffer;
    ctx_->SubmitNow([&](VkCommandBuffer cmd) {
      const VkBufferCopy region{0, 0, used};
      vkCmdCopyBuffer(cmd, old.buffer, grown.buffer, 1, &region);
    });
  }
  if (buffer.buffer) {
    vk::Buffer old = buffer;
    vk::Context* ctx = ctx_;
    ctx_->Defer([ctx, old]() mutable { ctx->DestroyBuffer(old); });
  }
  buffer = grown;
}

const VkRenderer::GpuMesh& VkRenderer::MeshFor(const std::shared_ptr<Mesh>& mesh) {
  static const GpuMesh kNone{};
  if (!mesh || !ctx_) return kNone;
  if (auto found = meshBuffers_.cache.find(mesh.get()); found != meshBuffers_.cache.end()) return found->second;
  if (meshBuffers_.refused.count(mesh.get())) return kNone;

  const auto& vertices = mesh->Vertices();
  const auto& indices = mesh->Indices();
  // No robust buffer access: an index past the mesh's vertices would read another mesh's
  // vertices or past the buffer's end.
  const uint32_t vertexCount = static_cast<uint32_t>(vertices.size());
  const bool indicesInside = std::all_of(indices.begin(), indices.end(), [&](uint32_t i) { return i < vertexCount; });
  if (!indicesInside || vertices.empty() || indices.empty()) {
    if (!indicesInside) {
      Log(kLogWarn, "Vulkan: mesh %s has indices past its %u vertices: not drawn", MeshLabel(*mesh).c_str(),
          vertexCount);
    }
    meshBuffers_.refused[mesh.get()] = true;
    return kNone;
  }
  const auto& clusterIndices = mesh->ClusterIndices();
  // No robust buffer access: a cluster reaching past its index data, or an index past the
  // vertices, would draw another mesh's memory; such a mesh draws whole.
  const bool clusters =
      !mesh->Clusters().empty() && !clusterIndices.empty() &&
      std::all_of(clusterIndices.begin(), clusterIndices.end(), [&](uint32_t i) { return i < vertexCount; }) &&
      std::all_of(mesh->Clusters().begin(), mesh->Clusters().end(),
                  [&](const Cluster& c) { return uint64_t{c.firstIndex} + c.indexCount <= clusterIndices.size(); });
  const uint32_t clusterIndexCount = clusters ? static_cast<uint32_t>(clusterIndices.size()) : 0u;
  if (!clusters && !mesh->Clusters().empty()) {
    Log(kLogWarn, "Vulkan: mesh %s has clusters reaching past its cluster indices or vertices: drawn whole",
        MeshLabel(*mesh).c_str());
    auto& whole = meshBuffers_.clustersRefused;
    whole.insert(std::lower_bound(whole.begin(), whole.end(), mesh.get(), std::less<const Mesh*>()), mesh.get());
  }

  GrowMeshBuffer(meshBuffers_.vertices, VkDeviceSize{meshBuffers_.usedVertices} * sizeof(Vertex),
                 (VkDeviceSize{meshBuffers_.usedVertices} + vertexCount) * sizeof(Vertex),
                 VK_BUFFER_USAGE_VERTEX_BUFFER_BIT);
  GrowMeshBuffer(meshBuffers_.indices, VkDeviceSize{meshBuffers_.usedIndices} * 4,
                 (VkDeviceSize{meshBuffers_.usedIndices} + indices.size() + clusterIndexCount) * 4,
                 VK_BUFFER_USAGE_INDEX_BUFFER_BIT);
  if (!meshBuffers_.vertices.buffer || !meshBuffers_.indices.buffer) return kNone;
  ctx_->Upload(meshBuffers_.vertices, vertices.data(), vertices.size() * sizeof(Vertex),
               VkDeviceSize{meshBuffers_.usedVertices} * sizeof(Vertex));
  ctx_->Upload(meshBuffers_.indices, indices.data(), indices.size() * 4, VkDeviceSize{meshBuffers_.usedIndices} * 4);

  GpuMesh record;
  record.firstIndex = meshBuffers_.usedIndices;
  record.indexCount = static_cast<uint32_t>(indices.size());
  record.baseVertex = static_cast<int32_t>(meshBuffers_.usedVertices);
  record.mesh = mesh;
  // The cluster index data follows the mesh's indices; the shared cluster cache takes the
  // clusters (rebased there) when the mesh is first drawn as virtual geometry.
  if (clusters) {
    const uint32_t clusterBase = meshBuffers_.usedIndices + record.indexCount;
    ctx_->Upload(meshBuffers_.indices, clusterIndices.data(), clusterIndices.size() * 4, VkDeviceSize{clusterBase} * 4);
    record.clusterCount = static_cast<uint32_t>(mesh->Clusters().size());
  }

  const int targets = mesh->MorphTargetCount();
  const auto& deltas = mesh->MorphDeltas();
  if (targets > 0 && !deltas.empty()) {
    const size_t expected = size_t{vertexCount} * static_cast<size_t>(targets) * 2;
    if (deltas.size() < expected) {
      // The shader reads vertices x targets x 2 deltas from the mesh's base: fewer would read
      // another mesh's deltas or past the buffer.
      Log(kLogWarn, "Vulkan: mesh %s has %zu shape-key deltas for %u vertices and %d shape keys: drawn without them",
          MeshLabel(*mesh).c_str(), deltas.size(), vertexCount, targets);
    } else {
      const VkBuffer before = meshBuffers_.morphs.buffer;
      GrowMeshBuffer(meshBuffers_.morphs, VkDeviceSize{meshBuffers_.usedMorphs} * 16,
                     (VkDeviceSize{meshBuffers_.usedMorphs} + expected) * 16, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT);
      if (meshBuffers_.morphs.buffer != before) WriteSceneBufferEverywhere(21, meshBuffers_.morphs.buffer);
      if (meshBuffers_.morphs.buffer &&
          meshBuffers_.morphs.size >= (VkDeviceSize{meshBuffers_.usedMorphs} + expected) * 16) {
        ctx_->Upload(meshBuffers_.morphs, deltas.data(), expected * 16, VkDeviceSize{meshBuffers_.usedMorphs} * 16);
        record.morphBase = meshBuffers_.usedMorphs;
        record.morphTargets = targets;
        meshBuffers_.usedMorphs += static_cast<uint32_t>(expected);
      }
    }
  }

  meshBuffers_.usedVertices += vertexCount;
  meshBuffers_.usedIndices += record.indexCount + clusterIndexCount;
  return meshBuffers_.cache[mesh.get()] = std::move(record);
}

std::string VkRenderer::MeshLabel(const Mesh& mesh) const {
  auto named = meshBuffers_.names.find(&mesh);
  if (named != meshBuffers_.names.end() && !named->second.empty()) return "\"" + named->second + "\"";
  return "#" + std::to_string(mesh.Id());
}

void VkRenderer::EnsureBuffer(vk::Buffer& buffer, VkDeviceSize size, VkBufferUsageFlags usage, bool mapped) {
  if (buffer.buffer && buffer.size >= size) return;
  if (buffer.buffer) {
    vk::Buffer old = buffer;
    vk::Context* ctx = ctx_;
    ctx_->Defer([ctx, old]() mutable { ctx->DestroyBuffer(old); });
  }
  buffer = ctx_->CreateBuffer(vk::EnsuredBufferBytes(size), usage, mapped);
}

void VkRenderer::Grow(vk::Buffer& buffer, VkDeviceSize size, int binding) {
  if (buffer.buffer && buffer.size >= size) return;
  if (buffer.buffer) {
    vk::Buffer old = buffer;
    vk::Context* ctx = ctx_;
    ctx_->Defer([ctx, old]() mutable { ctx->DestroyBuffer(old); });
  }
  buffer = ctx_->CreateBuffer(2 * size, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT, true);
  if (binding >= 0) {
    WriteFrameDescriptor(Current(), static_cast<uint32_t>(binding), VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, buffer.buffer,
                         VK_NULL_HANDLE, VK_NULL_HANDLE, VK_IMAGE_LAYOUT_UNDEFINED, 0);
  }
}

void VkRenderer::WriteSceneBufferNow(uint32_t binding, VkBuffer buffer) {
  for (FrameData& frame : frames_) {
    // A queued older write of the binding must not undo this one at the record's next frame.
    std::erase_if(frame.pendingWrites, [binding](const auto& write) { return write.first == binding; });
    WriteFrameDescriptor(frame, binding, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, buffer, VK_NULL_HANDLE, VK_NULL_HANDLE,
                         VK_IMAGE_LAYOUT_UNDEFINED, 0);
  }
}

uint32_t VkRenderer::MaterialIndex(const std::shared_ptr<Material>& material) {
  if (!material) return 0;
  if (auto found = materialIndex_.find(material.get()); found != materialIndex_.end()) return found->second;
  const uint32_t index = static_cast<uint32_t>(materials_.size());
  materials_.push_back(material);
  materialIndex_[material.get()] = index;
  return index;
}

int VkRenderer::NearestTextureIndex(int slot) {
  if (slot < 0) return slot;
  if (auto twin = bindless_.nearestTwins.find(slot); twin != bindless_.nearestTwins.end()) return twin->second;
  if (bindless_.images.size() >= kMaxTextures || static_cast<size_t>(slot) >= bindless_.images.size()) return slot;
  const int twin = static_cast<int>(bindless_.images.size());
  bindless_.images.push_back({});  // shares the first slot's image: nothing of its own to release
  // The texture array may be written while a frame is pending: the new element is not in use.
  for (FrameData& frame : frames_) {
    WriteFrameDescriptor(frame, kTextureBinding, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, VK_NULL_HANDLE,
                         bindless_.images[static_cast<size_t>(slot)].view, samplers_.pixel,
                         VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, static_cast<uint32_t>(twin));
  }
  bindless_.nearestTwins[slot] = twin;
  return twin;
}

}  // namespace qv
