/*
 * Records a compute dispatch that sorts a view's lights into per-cluster lists. Each build turns
 * the lights into view-space spheres on the CPU, copies them to a mapped buffer and lets the
 * shader fill the ranges and indices. Both views and both frame slots share that one pair of
 * lists, so a build overwrites the last one, and the barriers around the dispatch keep each view's
 * draws on their own lists. Init must succeed first, since Record needs its layouts and buffers.
 */
#include "vk/passes/LightClusterPass.h"

#include <cstring>

#include "vk/ShaderRecords.h"
#include "vk/VkRenderer.h"

namespace qv::vk {
namespace {

// The build's storage bindings, as the shared source numbers them: ranges, indices, spheres.
constexpr uint32_t kBindings[3] = {1, 2, 10};

}  // namespace

bool LightClusterPass::Init(VkRenderer& renderer) {
  Context& ctx = *renderer.Ctx();
  VkDescriptorSetLayoutBinding bindings[3];
  // Binding numbers have gaps, so slot i here, in `kBindings` and in Record's `bound` must mean
  // the same buffer.
  for (uint32_t i = 0; i < 3; ++i)
    bindings[i] = {kBindings[i], VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 1, VK_SHADER_STAGE_COMPUTE_BIT, nullptr};
  VkDescriptorSetLayoutCreateInfo info{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO};
  info.bindingCount = 3;
  info.pBindings = bindings;
  if (vkCreateDescriptorSetLayout(ctx.device, &info, nullptr, &setLayout_) != VK_SUCCESS) return false;
  layout_ = ctx.CreatePipelineLayout({setLayout_}, sizeof(ClusterBuildPush));
  const VkBufferUsageFlags storage = VK_BUFFER_USAGE_STORAGE_BUFFER_BIT;
  // Copied out only by tests that read the lists.
  const VkBufferUsageFlags lists = storage | VK_BUFFER_USAGE_TRANSFER_SRC_BIT;
  // Eight bytes per cluster: 16 x 9 x 24 = 3456 clusters take 27648 bytes.
  ranges_ = ctx.CreateBuffer(VkDeviceSize{ClusterGrid::kClusters} * 8, lists, false);
  indices_ =
      ctx.CreateBuffer(VkDeviceSize{ClusterGrid::kClusters} * ClusterGrid::kMaxLightsPerCluster * 4, lists, false);
  for (auto& slot : spheres_) {
    for (Buffer& spheres : slot) spheres = ctx.CreateBuffer(64 * sizeof(glm::vec4), storage, true);
  }
  // Shared with OpenGL: its loose uniforms become the push block `ClusterBuildPush` repeats.
  pipeline_ = layout_ ? renderer.CreateComputePipeline("cluster_build.comp", true, layout_) : VK_NULL_HANDLE;
  // The sphere buffers are not tested here, because Record grows and checks them at every build.
  return pipeline_ && ranges_.buffer && indices_.buffer;
}

void LightClusterPass::Record(VkRenderer& renderer, VkCommandBuffer cmd, const std::vector<GpuLight>& lights,
                              View which, const glm::mat4& view, glm::vec2 tanHalf, glm::vec2 orthoHalf,
                              const ClusterDepths& depths) {
  Context& ctx = *renderer.Ctx();
  VkRenderer::FrameData& frame = renderer.Current();
  // One buffer per view as well as per slot: the copy below happens at recording time, so a shared
  // buffer would hold only the last view's spheres when the GPU runs both builds.
  Buffer& spheres = spheres_[ctx.currentSlot][which];
  // Never an empty buffer: one zero sphere stands in for no light.
  sphereData_.clear();
  // The w of 1 applies the view's translation. The radius is copied unchanged, which holds only
  // for a view matrix without scale.
  for (const GpuLight& light : lights)
    sphereData_.push_back(glm::vec4(glm::vec3(view * glm::vec4(glm::vec3(light.posRange), 1.0f)), light.posRange.w));
  if (sphereData_.empty()) sphereData_.emplace_back(0.0f);
  const size_t bytes = sphereData_.size() * sizeof(glm::vec4);
  renderer.EnsureBuffer(spheres, bytes, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT, true);
  // The size test stops the copy from overrunning a buffer that failed to grow: 65 lights need
  // 1040 bytes, the starting buffer has 1024.
  if (!spheres.mapped || spheres.size < bytes || !pipeline_ || !frame.transientPool) return;
  std::memcpy(spheres.mapped, sphereData_.data(), bytes);
  vmaFlushAllocation(ctx.allocator, spheres.allocation, 0, bytes);

  VkDescriptorSet set = VK_NULL_HANDLE;
  VkDescriptorSetAllocateInfo alloc{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO};
  alloc.descriptorPool = frame.transientPool;
  alloc.descriptorSetCount = 1;
  alloc.pSetLayouts = &setLayout_;
  if (vkAllocateDescriptorSets(ctx.device, &alloc, &set) != VK_SUCCESS) return;
  const VkBuffer bound[3] = {ranges_.buffer, indices_.buffer, spheres.buffer};
  for (uint32_t i = 0; i < 3; ++i) {
    renderer.WriteDescriptor(set, kBindings[i], VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, bound[i], VK_NULL_HANDLE,
                             VK_NULL_HANDLE, VK_IMAGE_LAYOUT_UNDEFINED, 0);
  }

  ClusterBuildPush push{};
  push.lightCount = static_cast<int32_t>(lights.size());
  // The same constant sizes `indices_`, so the shader's cap and the buffer's room per cluster must
  // change together.
  push.maxLights = static_cast<int32_t>(ClusterGrid::kMaxLightsPerCluster);
  push.dims = glm::vec3(ClusterGrid::kColumns, ClusterGrid::kRows, ClusterGrid::kSlices);
  push.nearPlane = depths.nearPlane;
  push.farPlane = depths.farPlane;
  push.tanHalf = tanHalf;
  push.orthoHalf = orthoHalf;
  // The lists are rewritten only once the lit draws, the fog and the lit particles (vertex
  // stage) of the last build have read them.
  constexpr VkPipelineStageFlags2 kReaders =
      VK_PIPELINE_STAGE_2_VERTEX_SHADER_BIT | VK_PIPELINE_STAGE_2_FRAGMENT_SHADER_BIT;
  MemoryBarrier(cmd, kReaders, VK_ACCESS_2_SHADER_STORAGE_READ_BIT, VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT,
                VK_ACCESS_2_SHADER_STORAGE_WRITE_BIT);
  vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, pipeline_);
  vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, layout_, 0, 1, &set, 0, nullptr);
  vkCmdPushConstants(cmd, layout_, VkRenderer::kPushStages, 0, sizeof(push), &push);
  vkCmdDispatch(cmd, ClusterGrid::kGroups, 1, 1);
  MemoryBarrier(cmd, VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT, VK_ACCESS_2_SHADER_STORAGE_WRITE_BIT, kReaders,
                VK_ACCESS_2_SHADER_STORAGE_READ_BIT);
}

void LightClusterPass::Shutdown(Context& ctx) {
  for (Buffer* buffer : {&ranges_, &indices_}) ctx.DestroyBuffer(*buffer);
  for (auto& slot : spheres_) {
    for (Buffer& spheres : slot) ctx.DestroyBuffer(spheres);
  }
  ctx.DestroyPipeline(pipeline_, layout_, setLayout_);
}

}  // namespace qv::vk
