// Virtual geometry on Vulkan: the shared job lists (VirtualGeometryJobs) built from this frame's
// cluster items, the shared culling shader "vg_cull.comp" run over them, and the indirect draws
// with count of each view set's culled clusters.
#include <algorithm>
#include <cstring>

#include "render/frame/Culling.h"
#include "scene/Camera.h"
#include "vk/VkRenderer.h"

namespace qv {
namespace {

constexpr VkDeviceSize kCommandBytes = sizeof(VkDrawIndexedIndirectCommand);
static_assert(sizeof(VkDrawIndexedIndirectCommand) == 20);

// Host-written buffers are made large enough and filled; false when there is no room.
bool Fill(vk::Context& ctx, vk::Buffer& buffer, const void* data, size_t bytes) {
  if (!buffer.mapped || buffer.size < bytes) return false;
  if (bytes == 0) return true;
  std::memcpy(buffer.mapped, data, bytes);
  vmaFlushAllocation(ctx.allocator, buffer.allocation, 0, bytes);
  return true;
}

}  // namespace

void VkRenderer::CullVirtualGeometry(VkCommandBuffer cmd, const Camera& camera) {
  vk::Context& ctx = *ctx_;
  FrameData& frame = Current();
  RenderStats& stats = report_.stats;
  vgCulled_ = false;
  vgDispatches_ = 0;

  // The counters of this record's last culling arrive now, after its fence wait.
  if (frame.vgReadback && frame.cullReadback.mapped) {
    vmaInvalidateAllocation(ctx.allocator, frame.cullReadback.allocation, 0, VK_WHOLE_SIZE);
    uint32_t counters[2] = {};
    std::memcpy(counters, frame.cullReadback.mapped, sizeof(counters));
    stats.vg_clusters = static_cast<int32_t>(counters[0]);
    stats.vg_triangles = counters[1];
    std::memset(frame.cullReadback.mapped, 0, 16);
    frame.vgReadback = false;
  }

  // Which view sets may see each instance: its item's camera and cascade bits (the shared
  // culling's, the camera's cleared where occlusion hid it), the lamp tiles when it casts
  // shadows. A mesh whose clusters the upload refused has no cluster runs to draw.
  const GatheredFrame& gathered = gather_.Frame();
  const std::vector<uint32_t>& flags = culling_.Flags();
  vgVisibility_.clear();
  for (const VgInstance& instance : gathered.vgInstances) {
    const auto gpu = meshCache_.find(instance.mesh.get());
    const DrawItem& item = gathered.items[instance.item];
    uint32_t bits = flags[instance.item] & (Culling::kCameraBit | Culling::CascadeBit(0) | Culling::CascadeBit(1) |
                                            Culling::CascadeBit(2) | Culling::CascadeBit(3));
    if (item.castsShadows) bits |= VirtualGeometryJobs::kCasterBit;
    vgVisibility_.push_back(gpu == meshCache_.end() || gpu->second.clusterCount == 0 ? 0u : bits);
  }
  const VirtualGeometryJobs::PlaceMesh place = [this](const Mesh& mesh) {
    const auto found = meshCache_.find(&mesh);
    if (found == meshCache_.end()) return VirtualGeometryJobs::MeshPlace{};
    const GpuMesh& gpu = found->second;
    return VirtualGeometryJobs::MeshPlace{gpu.firstIndex + gpu.indexCount, static_cast<uint32_t>(gpu.baseVertex)};
  };
  // Each job's object goes into the instance-id buffer (sized for it by UploadLists): the
  // draws of a group read their object through the instance index, as instanced runs do.
  auto* ids = static_cast<uint32_t*>(frame.instanceIds.mapped);
  const uint32_t idCapacity = static_cast<uint32_t>(frame.instanceIds.size / 4);
  const VirtualGeometryJobs::AddInstance addInstance = [&](uint32_t object) {
    const uint32_t slot = instanceWrite_;
    if (ids && slot < idCapacity) ids[slot] = object;
    ++instanceWrite_;
    return slot;
  };
  stats.vg_instances =
      static_cast<int32_t>(vgJobs_.Build(gathered.vgInstances, vgVisibility_, place, shadowPass_.SunShadowsOn() ? 4 : 0,
                                         !shadowPass_.LampTiles().empty(), true, addInstance));
  if (vgJobs_.ClustersDirty()) {
    ++clusterVersion_;
    vgJobs_.MarkUploaded();
  }
  const std::vector<VgJob>& jobs = vgJobs_.Jobs();
  if (jobs.empty() || !pipelines_[kVgCull] || instanceWrite_ > idCapacity) return;

  // Per-record buffers: the cluster list when it changed since this record last had it, the
  // jobs, the parameters, and room for the commands and the per-run counts.
  const std::vector<Cluster>& clusters = vgJobs_.Clusters();
  const VkBufferUsageFlags storage = VK_BUFFER_USAGE_STORAGE_BUFFER_BIT;
  if (frame.clusterVersion != clusterVersion_) {
    EnsureBuffer(frame.vgClusters, clusters.size() * sizeof(Cluster), storage, true);
    if (!Fill(ctx, frame.vgClusters, clusters.data(), clusters.size() * sizeof(Cluster))) return;
    frame.clusterVersion = clusterVersion_;
  }
  EnsureBuffer(frame.vgJobs, jobs.size() * sizeof(VgJob), storage, true);
  if (!Fill(ctx, frame.vgJobs, jobs.data(), jobs.size() * sizeof(VgJob))) return;
  const size_t runs = vgJobs_.Groups().size() * VirtualGeometryJobs::kSets;
  EnsureBuffer(frame.vgCommands, vgJobs_.CommandSlots() * kCommandBytes, storage | VK_BUFFER_USAGE_INDIRECT_BUFFER_BIT,
               false);
  EnsureBuffer(frame.vgCounts, runs * 4, storage | VK_BUFFER_USAGE_INDIRECT_BUFFER_BIT, false);
  std::array<glm::mat4, 4> cascades{};
  const vk::SunCascadePlan& plan = shadowPass_.Cascades();
  for (size_t c = 0; c < 4; ++c) cascades[c] = plan.valid ? plan.viewProj[c] : glm::mat4(1.0f);
  VgCullParameters parameters = MakeVgCullParameters(
      camera, view_.viewProj, cascades, static_cast<float>(renderSize_.height), settings.vg_error, true, true);
  // Shadow maps clamp depth: casters before a cascade's near plane or past its far plane still
  // cast, so only its four side planes cull.
  for (int set = 1; set <= 4; ++set) {
    parameters.planes[set * 6 + 4] = parameters.planes[set * 6 + 5] = glm::vec4(0.0f, 0.0f, 0.0f, 1.0f);
  }
  if (!Fill(ctx, frame.cullData, &parameters, sizeof(parameters))) return;

  VkDescriptorSet set = VK_NULL_HANDLE;
  VkDescriptorSetAllocateInfo alloc{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO};
  alloc.descriptorPool = frame.transientPool;
  alloc.descriptorSetCount = 1;
  alloc.pSetLayouts = &cullSetLayout_;
  if (!frame.transientPool || vkAllocateDescriptorSets(ctx.device, &alloc, &set) != VK_SUCCESS) return;
  const VkBuffer bound[7] = {frame.vgClusters.buffer,  frame.vgJobs.buffer,  frame.vgCommands.buffer,
                             frame.vgCounts.buffer,    frame.objects.buffer, frame.cullData.buffer,
                             frame.cullCounters.buffer};
  for (uint32_t b = 0; b < 7; ++b) {
    if (!bound[b]) return;
    WriteDescriptor(set, b, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, bound[b], VK_NULL_HANDLE, VK_NULL_HANDLE,
                    VK_IMAGE_LAYOUT_UNDEFINED, 0);
  }

  // Counts and statistics start at zero; the shader appends to both.
  vkCmdFillBuffer(cmd, frame.vgCounts.buffer, 0, VK_WHOLE_SIZE, 0);
  vkCmdFillBuffer(cmd, frame.cullCounters.buffer, 0, VK_WHOLE_SIZE, 0);
  vk::MemoryBarrier(cmd, VK_PIPELINE_STAGE_2_TRANSFER_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT,
                    VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT,
                    VK_ACCESS_2_SHADER_STORAGE_READ_BIT | VK_ACCESS_2_SHADER_STORAGE_WRITE_BIT);
  vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, pipelines_[kVgCull]);
  vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, cullLayout_, 0, 1, &set, 0, nullptr);
  const uint32_t columns = (vgJobs_.LargestClusterCount() + kVgGroupSize - 1) / kVgGroupSize;
  uint32_t offset = 0;
  for (uint32_t rows : VgDispatchRows(jobs.size())) {
    vkCmdPushConstants(cmd, cullLayout_, kPushStages, 0, 4, &offset);
    vkCmdDispatch(cmd, columns, rows, 1);
    offset += rows;
    ++vgDispatches_;
  }
  vk::MemoryBarrier(cmd, VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT, VK_ACCESS_2_SHADER_STORAGE_WRITE_BIT,
                    VK_PIPELINE_STAGE_2_DRAW_INDIRECT_BIT | VK_PIPELINE_STAGE_2_TRANSFER_BIT,
                    VK_ACCESS_2_INDIRECT_COMMAND_READ_BIT | VK_ACCESS_2_TRANSFER_READ_BIT);
  const VkBufferCopy copy{0, 0, 16};
  vkCmdCopyBuffer(cmd, frame.cullCounters.buffer, frame.cullReadback.buffer, 1, &copy);
  vk::MemoryBarrier(cmd, VK_PIPELINE_STAGE_2_TRANSFER_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT, VK_PIPELINE_STAGE_2_HOST_BIT,
                    VK_ACCESS_2_HOST_READ_BIT);
  frame.vgReadback = true;
  vgCulled_ = true;
}

void VkRenderer::DrawClusterRuns(VkCommandBuffer cmd, int set, uint32_t view, bool shadow) {
  if (!vgCulled_ || set < 0 || set >= VirtualGeometryJobs::kSets) return;
  const FrameData& frame = Current();
  const std::vector<VgGroup>& groups = vgJobs_.Groups();
  for (size_t g = 0; g < groups.size(); ++g) {
    const VgGroup& group = groups[g];
    const uint32_t count = group.commandCount[static_cast<size_t>(set)];
    if (count == 0) continue;
    const Material* material = group.material ? group.material : materials_[0].get();
    const auto index = materialIndex_.find(material);
    vkCmdSetCullMode(cmd, shadow || material->doubleSided ? VK_CULL_MODE_NONE : VK_CULL_MODE_BACK_BIT);
    vk::MeshPush push{};
    push.object = 0xFFFFFFFFu;
    push.material = index == materialIndex_.end() ? 0u : index->second;
    push.jointBase = -1;
    push.view = view;
    vkCmdPushConstants(cmd, meshLayout_, kPushStages, 0, 20, &push);
    const VkDeviceSize first = VkDeviceSize{group.firstCommand[static_cast<size_t>(set)]} * kCommandBytes;
    const VkDeviceSize countAt = (VkDeviceSize{g} * VirtualGeometryJobs::kSets + static_cast<VkDeviceSize>(set)) * 4;
    vkCmdDrawIndexedIndirectCount(cmd, frame.vgCommands.buffer, first, frame.vgCounts.buffer, countAt, count,
                                  static_cast<uint32_t>(kCommandBytes));
    ++report_.stats.draws;
  }
}

}  // namespace qv
