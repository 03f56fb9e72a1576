/*
 * Culls the virtual-geometry clusters in a compute shader and draws what survives through indirect
 * commands. Record builds the jobs on the CPU from the gathered instances and their culling flags,
 * uploads them to the current frame slot's buffers, dispatches the shader and makes its output
 * ready for drawing. DrawRuns then issues, for one view set, an indirect draw per group that has
 * commands, so it must follow Record in the same frame. culled_ links the two: it turns true only
 * at the end of Record, and DrawRuns does nothing without it.
 */
#include "vk/passes/VirtualGeometryPass.h"

#include <algorithm>
#include <cstring>

#include "render/frame/Culling.h"
#include "scene/Camera.h"
#include "vk/VkRenderer.h"

namespace qv::vk {
namespace {

constexpr VkDeviceSize kCommandBytes = sizeof(VkDrawIndexedIndirectCommand);
static_assert(sizeof(VkDrawIndexedIndirectCommand) == 20);
constexpr uint32_t kBindings = 7;

// Host-written buffers are made large enough and filled; false when there is no room.
bool Fill(Context& ctx, Buffer& buffer, const void* data, size_t bytes) {
  if (!buffer.mapped || buffer.size < bytes) return false;
  // An empty list counts as filled; its data pointer may be null, which memcpy must not be given.
  if (bytes == 0) return true;
  std::memcpy(buffer.mapped, data, bytes);
  vmaFlushAllocation(ctx.allocator, buffer.allocation, 0, bytes);
  return true;
}

}  // namespace

bool VirtualGeometryPass::Init(VkRenderer& renderer) {
  Context& ctx = *renderer.Ctx();
  VkDescriptorSetLayoutBinding bindings[kBindings];
  for (uint32_t b = 0; b < kBindings; ++b)
    bindings[b] = {b, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 1, VK_SHADER_STAGE_COMPUTE_BIT, nullptr};
  VkDescriptorSetLayoutCreateInfo info{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO};
  info.bindingCount = kBindings;
  info.pBindings = bindings;
  if (vkCreateDescriptorSetLayout(ctx.device, &info, nullptr, &setLayout_) != VK_SUCCESS) setLayout_ = VK_NULL_HANDLE;
  layout_ = ctx.CreatePipelineLayout({setLayout_}, 4);
  const VkBufferUsageFlags storage = VK_BUFFER_USAGE_STORAGE_BUFFER_BIT;
  for (Slot& slot : slots_) {
    slot.parameters = ctx.CreateBuffer(1024, storage, true);
    slot.counters =
        ctx.CreateBuffer(16, storage | VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT, false);
    slot.readback = ctx.CreateBuffer(16, VK_BUFFER_USAGE_TRANSFER_DST_BIT, true);
    if (slot.readback.mapped) std::memset(slot.readback.mapped, 0, 16);
  }
  // Shared with OpenGL: its one loose uniform, the job offset, becomes the 4-byte push block.
  pipeline_ = renderer.CreateComputePipeline("vg_cull.comp", true, layout_);
  return pipeline_ != VK_NULL_HANDLE;
}

void VirtualGeometryPass::StartLevel() {
  jobs_.Reset();
  // Outdates the version kept in the slots, so each uploads its cluster list again when it is next
  // filled.
  ++clusterVersion_;
}

void VirtualGeometryPass::Record(VkRenderer& r, VkCommandBuffer cmd, const Camera& camera) {
  Context& ctx = *r.ctx_;
  VkRenderer::FrameData& frame = r.Current();
  Slot& slot = slots_[ctx.currentSlot];
  RenderStats& stats = r.report_.stats;
  // Cleared before any early return below, so a frame that gives up midway draws no cluster runs
  // instead of a previous frame's.
  culled_ = false;
  dispatches_ = 0;

  // The counters of this slot's last culling arrive now, after its fence wait.
  if (slot.readbackPending && slot.readback.mapped) {
    // The mapped copy may be stale in the host cache until it is invalidated. The figures belong
    // to this slot's previous culling, not to the frame being recorded.
    vmaInvalidateAllocation(ctx.allocator, slot.readback.allocation, 0, VK_WHOLE_SIZE);
    uint32_t counters[2] = {};
    std::memcpy(counters, slot.readback.mapped, sizeof(counters));
    stats.vg_clusters = static_cast<int32_t>(counters[0]);
    stats.vg_triangles = counters[1];
    std::memset(slot.readback.mapped, 0, 16);
    slot.readbackPending = false;
  }

  // Which view sets may see each instance: its item's camera and cascade bits (the shared
  // culling's, the camera's cleared where occlusion hid it), the lamp tiles when it casts
  // shadows. A mesh whose clusters the upload refused has no cluster runs to draw.
  const ShadowPass& shadows = r.passes_.shadow;
  const GatheredFrame& gathered = r.frame_.gather.Frame();
  const std::vector<uint32_t>& flags = r.frame_.culling.Flags();
  const auto& cache = r.meshBuffers_.cache;
  visibility_.clear();
  for (const VgInstance& instance : gathered.vgInstances) {
    const auto gpu = cache.find(instance.mesh.get());
    const DrawItem& item = gathered.items[instance.item];
    uint32_t bits = flags[instance.item] & (Culling::kCameraBit | Culling::CascadeBit(0) | Culling::CascadeBit(1) |
                                            Culling::CascadeBit(2) | Culling::CascadeBit(3));
    if (item.castsShadows) bits |= VirtualGeometryJobs::kCasterBit;
    // An entry is pushed for refused meshes too, since the list must stay parallel to vgInstances;
    // 0 means no view set may see the instance.
    visibility_.push_back(gpu == cache.end() || gpu->second.clusterCount == 0 ? 0u : bits);
  }
  const VirtualGeometryJobs::PlaceMesh place = [&cache](const Mesh& mesh) {
    const auto found = cache.find(&mesh);
    if (found == cache.end()) return VirtualGeometryJobs::MeshPlace{};
    const VkRenderer::GpuMesh& gpu = found->second;
    // Cluster indices follow the mesh's ordinary ones: firstIndex 300 with indexCount 120 puts
    // them at 420.
    return VirtualGeometryJobs::MeshPlace{gpu.firstIndex + gpu.indexCount, static_cast<uint32_t>(gpu.baseVertex)};
  };
  // Each job's object goes into the instance buffer (sized for it by UploadLists): the draws
  // of a group read their object through the instance index, as instanced runs do, and take
  // the group's material from their push constants.
  auto* ids = static_cast<uint32_t*>(frame.instanceIds.mapped);
  // An entry takes 8 bytes, two uint32 values, and the object goes into the first: a 4096-byte
  // buffer holds 512 entries, and entry 5 is written at ids[10].
  const uint32_t idCapacity = static_cast<uint32_t>(frame.instanceIds.size / 8);
  const VirtualGeometryJobs::AddInstance addInstance = [&](uint32_t object) {
    const uint32_t at = r.packing_.instanceWrite;
    if (ids && at < idCapacity) ids[2 * at] = object;
    // Counts on past the end without writing, so the check after Build can see that the instances
    // did not fit.
    ++r.packing_.instanceWrite;
    return at;
  };
  stats.vg_instances =
      static_cast<int32_t>(jobs_.Build(gathered.vgInstances, visibility_, place, shadows.SunShadowsOn() ? 4 : 0,
                                       !shadows.LampTiles().empty(), true, addInstance));
  // A changed list gets a new number, which each slot compares with its own. After a change from 5
  // to 6, this frame's slot uploads now and another slot when its turn comes, so a buffer the GPU
  // may still be reading for an earlier frame is left alone.
  if (jobs_.ClustersDirty()) {
    ++clusterVersion_;
    jobs_.MarkUploaded();
  }
  const std::vector<VgJob>& jobs = jobs_.Jobs();
  if (jobs.empty() || !pipeline_ || r.packing_.instanceWrite > idCapacity) return;

  // Per-slot buffers: the cluster list when it changed since this slot last had it, the jobs,
  // the parameters, and room for the commands and the per-run counts.
  const std::vector<Cluster>& clusters = jobs_.Clusters();
  const VkBufferUsageFlags storage = VK_BUFFER_USAGE_STORAGE_BUFFER_BIT;
  if (slot.clusterVersion != clusterVersion_) {
    r.EnsureBuffer(slot.clusters, clusters.size() * sizeof(Cluster), storage, true);
    if (!Fill(ctx, slot.clusters, clusters.data(), clusters.size() * sizeof(Cluster))) return;
    // Set after a successful copy, so a failed one is tried again on this slot's next turn.
    slot.clusterVersion = clusterVersion_;
  }
  r.EnsureBuffer(slot.jobs, jobs.size() * sizeof(VgJob), storage, true);
  if (!Fill(ctx, slot.jobs, jobs.data(), jobs.size() * sizeof(VgJob))) return;
  const size_t runs = jobs_.Groups().size() * VirtualGeometryJobs::kSets;
  r.EnsureBuffer(slot.commands, jobs_.CommandSlots() * kCommandBytes, storage | VK_BUFFER_USAGE_INDIRECT_BUFFER_BIT,
                 false);
  r.EnsureBuffer(slot.counts, runs * 4, storage | VK_BUFFER_USAGE_INDIRECT_BUFFER_BIT, false);
  std::array<glm::mat4, 4> cascades{};
  const SunCascadePlan& plan = shadows.Cascades();
  for (size_t c = 0; c < 4; ++c) cascades[c] = plan.valid ? plan.viewProj[c] : glm::mat4(1.0f);
  VgCullParameters parameters =
      MakeVgCullParameters(camera, r.frame_.view.viewProj, cascades, static_cast<float>(r.RenderSize().height),
                           r.settings.vg_error, true, true);
  // Shadow maps clamp depth: casters before a cascade's near plane or past its far plane still
  // cast, so only its four side planes cull.
  for (int set = 1; set <= 4; ++set) {
    // Set s owns planes 6s to 6s + 5, so cascade set 1 gives up 10 and 11. With a zero normal and
    // w = 1 the plane distance is 1 for any point, which therefore never falls outside.
    parameters.planes[set * 6 + 4] = parameters.planes[set * 6 + 5] = glm::vec4(0.0f, 0.0f, 0.0f, 1.0f);
  }
  if (!Fill(ctx, slot.parameters, &parameters, sizeof(parameters))) return;

  VkDescriptorSet set = VK_NULL_HANDLE;
  VkDescriptorSetAllocateInfo alloc{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO};
  alloc.descriptorPool = frame.transientPool;
  alloc.descriptorSetCount = 1;
  alloc.pSetLayouts = &setLayout_;
  if (!frame.transientPool || vkAllocateDescriptorSets(ctx.device, &alloc, &set) != VK_SUCCESS) return;
  const VkBuffer bound[kBindings] = {slot.clusters.buffer, slot.jobs.buffer,     slot.commands.buffer,
                                     slot.counts.buffer,   frame.objects.buffer, slot.parameters.buffer,
                                     slot.counters.buffer};
  for (uint32_t b = 0; b < kBindings; ++b) {
    // The last way out: up to here this method has recorded nothing into cmd, so a frame gets the
    // whole culling sequence or none of it.
    if (!bound[b]) return;
    r.WriteDescriptor(set, b, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, bound[b], VK_NULL_HANDLE, VK_NULL_HANDLE,
                      VK_IMAGE_LAYOUT_UNDEFINED, 0);
  }

  // Counts and statistics start at zero; the shader appends to both.
  vkCmdFillBuffer(cmd, slot.counts.buffer, 0, VK_WHOLE_SIZE, 0);
  vkCmdFillBuffer(cmd, slot.counters.buffer, 0, VK_WHOLE_SIZE, 0);
  MemoryBarrier(cmd, VK_PIPELINE_STAGE_2_TRANSFER_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT,
                VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT,
                VK_ACCESS_2_SHADER_STORAGE_READ_BIT | VK_ACCESS_2_SHADER_STORAGE_WRITE_BIT);
  vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, pipeline_);
  vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, layout_, 0, 1, &set, 0, nullptr);
  // Rounds up so the largest job's last clusters still get a workgroup: with a group size of 64,
  // 130 clusters would need (130 + 63) / 64 = 3 columns.
  const uint32_t columns = (jobs_.LargestClusterCount() + kVgGroupSize - 1) / kVgGroupSize;
  uint32_t offset = 0;
  for (uint32_t rows : VgDispatchRows(jobs.size())) {
    // Tells the shader which job its first row stands for: batches of 3 and 2 rows push 0 and 3.
    vkCmdPushConstants(cmd, layout_, VkRenderer::kPushStages, 0, 4, &offset);
    vkCmdDispatch(cmd, columns, rows, 1);
    offset += rows;
    ++dispatches_;
  }
  // Both readers of the shader's output wait here: the indirect draws for commands and counts, and
  // the copy below for the counters.
  MemoryBarrier(cmd, VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT, VK_ACCESS_2_SHADER_STORAGE_WRITE_BIT,
                VK_PIPELINE_STAGE_2_DRAW_INDIRECT_BIT | VK_PIPELINE_STAGE_2_TRANSFER_BIT,
                VK_ACCESS_2_INDIRECT_COMMAND_READ_BIT | VK_ACCESS_2_TRANSFER_READ_BIT);
  const VkBufferCopy copy{0, 0, 16};
  vkCmdCopyBuffer(cmd, slot.counters.buffer, slot.readback.buffer, 1, &copy);
  MemoryBarrier(cmd, VK_PIPELINE_STAGE_2_TRANSFER_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT, VK_PIPELINE_STAGE_2_HOST_BIT,
                VK_ACCESS_2_HOST_READ_BIT);
  slot.readbackPending = true;
  culled_ = true;
}

void VirtualGeometryPass::DrawRuns(VkRenderer& r, VkCommandBuffer cmd, int set, uint32_t view, bool shadow,
                                   const DepthPipelines* depth) const {
  if (!culled_ || set < 0 || set >= VirtualGeometryJobs::kSets) return;
  const Slot& slot = slots_[r.ctx_->currentSlot];
  const std::vector<VgGroup>& groups = jobs_.Groups();
  for (size_t g = 0; g < groups.size(); ++g) {
    const VgGroup& group = groups[g];
    const uint32_t count = group.commandCount[static_cast<size_t>(set)];
    if (count == 0) continue;
    const Material* material = group.material ? group.material : r.materials_[0].get();
    const auto index = r.materialIndex_.find(material);
    // Without `depth` the caller's pipeline stays bound; with it, the choice between plain and
    // cut-out is made anew for each group drawn.
    if (depth)
      vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, depth->For(material->alphaMode == AlphaMode::Mask));
    // Shadow draws keep both faces whatever the material says, as || binds tighter than the
    // conditional.
    vkCmdSetCullMode(cmd, shadow || material->doubleSided ? VK_CULL_MODE_NONE : VK_CULL_MODE_BACK_BIT);
    MeshPush push{};
    // One run can cover many objects, so none is named here; each command's instance index leads
    // to its own.
    push.object = 0xFFFFFFFFu;
    push.material = index == r.materialIndex_.end() ? 0u : index->second;
    push.jointBase = -1;
    push.view = view;
    vkCmdPushConstants(cmd, r.MeshLayout(), VkRenderer::kPushStages, 0, 20, &push);
    const VkDeviceSize first = VkDeviceSize{group.firstCommand[static_cast<size_t>(set)]} * kCommandBytes;
    // Counts lie set by set within a group: with 6 sets, group 2 and set 1 would give (2 * 6 + 1)
    // * 4 = byte 52.
    const VkDeviceSize countAt = (VkDeviceSize{g} * VirtualGeometryJobs::kSets + static_cast<VkDeviceSize>(set)) * 4;
    // `count` is just the upper limit; the GPU reads the real number at countAt, so culled
    // clusters cost no draw.
    vkCmdDrawIndexedIndirectCount(cmd, slot.commands.buffer, first, slot.counts.buffer, countAt, count,
                                  static_cast<uint32_t>(kCommandBytes));
    ++r.report_.stats.draws;
  }
}

void VirtualGeometryPass::Shutdown(Context& ctx) {
  for (Slot& slot : slots_) {
    for (Buffer* buffer :
         {&slot.clusters, &slot.jobs, &slot.commands, &slot.counts, &slot.parameters, &slot.counters, &slot.readback})
      ctx.DestroyBuffer(*buffer);
    slot = {};
  }
  ctx.DestroyPipeline(pipeline_, layout_, setLayout_);
}

}  // namespace qv::vk
