#include "vk/passes/ParticlePass.h"

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstring>
#include <iterator>

#include <glm/vec4.hpp>

#include "app/core/Log.h"
#include "scene/Camera.h"
#include "scene/Scene.h"
#include "vk/VkRenderer.h"

namespace qv::vk {
namespace {

/// Rows of one dispatch: the smallest group count limit a device may have.
constexpr uint32_t kMaxDispatchRows = 65535;
/// The camera position (a vec4) ahead of the sort jobs: "particle_keys.comp" reads it there.
constexpr size_t kJobsCameraBytes = sizeof(glm::vec4);
constexpr VkDeviceSize kStartKeyBytes = 8192;

// The loose uniforms of the shared compute shaders, as push constants in declaration order.
struct SimulationPush {
  int32_t pass = 0;
  int32_t count = 1;
  int32_t firstEmitter = 0;
};
struct SortPush {
  int32_t mode = 0;
  int32_t k = 0;
  int32_t j = 0;
  int32_t levels = 1;
};

// `vk_particle.vert` / `vk_particle.frag`'s push block.
struct ParticleDrawPush {
  uint32_t first = 0;  // first slot, or first entry of the order when sorted
  uint32_t sorted = 0;
  int32_t curveRow = -1;
  int32_t texture = -1;  // bindless slot, -1 a soft dot
  glm::vec4 colorStart{1.0f};
  glm::vec4 colorEnd{1.0f};
  glm::vec4 size{0.0f};      // start, end, brightness, stretch (s)
  glm::vec4 flipbook{1.0f};  // columns, rows, frames per second, lit
  glm::vec4 extra{0.0f};     // soft, camera near, camera far, 0
};
static_assert(sizeof(ParticleDrawPush) == 96);

void ComputeToCompute(VkCommandBuffer cmd) {
  MemoryBarrier(cmd, VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT, VK_ACCESS_2_SHADER_STORAGE_WRITE_BIT,
                VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT,
                VK_ACCESS_2_SHADER_STORAGE_READ_BIT | VK_ACCESS_2_SHADER_STORAGE_WRITE_BIT);
}

// The sprites read particles and order; the CPU reads the live counts after the fence. The last
// kept commands end with it: a command fewer for the primary to record each frame.
void ComputeToSprites(VkCommandBuffer cmd) {
  MemoryBarrier(cmd, VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT, VK_ACCESS_2_SHADER_STORAGE_WRITE_BIT,
                VK_PIPELINE_STAGE_2_VERTEX_SHADER_BIT | VK_PIPELINE_STAGE_2_HOST_BIT,
                VK_ACCESS_2_SHADER_STORAGE_READ_BIT | VK_ACCESS_2_HOST_READ_BIT);
}

// Coherent memory needs no flush, and the allocator would only learn that by reading the
// allocation's memory type: lines that are cold at every frame.
void Flush(const Context& ctx, const Buffer& buffer, VkDeviceSize bytes) {
  if (bytes > 0 && !buffer.coherent) vmaFlushAllocation(ctx.allocator, buffer.allocation, 0, bytes);
}

}  // namespace

bool ParticlePass::Init(VkRenderer& renderer) {
  Context& ctx = *renderer.ctx_;
  // 1. The compute set (bindings 11 to 15) and its layout.
  VkDescriptorSetLayoutBinding bindings[5];
  for (uint32_t b = 11; b <= 15; ++b) {
    bindings[b - 11] = {b, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 1, VK_SHADER_STAGE_COMPUTE_BIT, nullptr};
  }
  VkDescriptorSetLayoutCreateInfo info{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO};
  info.bindingCount = 5;
  info.pBindings = bindings;
  if (vkCreateDescriptorSetLayout(ctx.device, &info, nullptr, &setLayout_) != VK_SUCCESS) setLayout_ = VK_NULL_HANDLE;
  layout_ = ctx.CreatePipelineLayout({setLayout_}, 16);

  // 2. The shared buffers.
  particles_ = ctx.CreateBuffer(VkDeviceSize{VkRenderer::kParticleCapacity} * VkRenderer::kParticleBytes,
                                VK_BUFFER_USAGE_STORAGE_BUFFER_BIT | VK_BUFFER_USAGE_TRANSFER_SRC_BIT, false);
  allocator_.Start(VkRenderer::kParticleCapacity);
  // The buffer is bound whole: it never grows past what one storage binding may cover.
  allocator_.SetLimit(ctx.properties.limits.maxStorageBufferRange / VkRenderer::kParticleBytes);
  keys_ =
      ctx.CreateBuffer(kStartKeyBytes, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT, false);
  // The same for the key buffer: its entries are a power of two of 8-byte pairs.
  frame_.SetLimits(
      {VkRenderer::kMaxEmitterParticles, std::bit_floor(uint64_t{ctx.properties.limits.maxStorageBufferRange} / 8)});
  keyBytes_ = kStartKeyBytes;

  // 3. The pipelines: the sprites over the lit colour, the shared compute programs.
  VkRenderer::PipelineDesc alpha;
  alpha.colorFormats = {VK_FORMAT_R16G16B16A16_SFLOAT};
  alpha.depthFormat = VK_FORMAT_D32_SFLOAT;
  alpha.depthTest = true;
  alpha.blend = BlendMode::Alpha;
  VkRenderer::PipelineDesc additive = alpha;
  additive.blend = BlendMode::AdditiveAlpha;
  pipelines_[kAlpha] =
      renderer.CreatePipeline("vk_particle.vert", "vk_particle.frag", alpha, renderer.layouts_.meshPipeline);
  pipelines_[kAdditive] =
      renderer.CreatePipeline("vk_particle.vert", "vk_particle.frag", additive, renderer.layouts_.meshPipeline);
  if (layout_) {
    pipelines_[kSimulation] = renderer.CreateComputePipeline("particle_sim.comp", true, layout_);
    pipelines_[kKeys] = renderer.CreateComputePipeline("particle_keys.comp", true, layout_);
    pipelines_[kSort] = renderer.CreateComputePipeline("particle_sort.comp", true, layout_);
  }
  return std::all_of(std::begin(pipelines_), std::end(pipelines_), [](VkPipeline p) { return p != VK_NULL_HANDLE; });
}

void ParticlePass::StartLevel() {
  allocator_.Reset();
  frame_.ResetLevel();
}

std::optional<uint32_t> ParticlePass::Allocate(VkRenderer& renderer, uint32_t count) {
  const std::optional<uint64_t> first =
      allocator_.Allocate(count, [&](uint64_t from, uint64_t to) { return GrowParticleBuffer(renderer, from, to); });
  if (!first) return std::nullopt;
  return static_cast<uint32_t>(*first);
}

bool ParticlePass::GrowParticleBuffer(VkRenderer& renderer, uint64_t oldCapacity, uint64_t newCapacity) {
  Context& ctx = *renderer.ctx_;
  // Both frames in flight may read the buffer, and the sets of both records name it.
  vkDeviceWaitIdle(ctx.device);
  Buffer grown = ctx.CreateBuffer(
      VkDeviceSize{newCapacity} * VkRenderer::kParticleBytes,
      VK_BUFFER_USAGE_STORAGE_BUFFER_BIT | VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT, false);
  if (!grown.buffer) return false;  // logged by the context; the old buffer stays bound
  if (particles_.buffer) {
    if (oldCapacity > 0) {
      ctx.SubmitNow([&](VkCommandBuffer cmd) {
        const VkBufferCopy region{0, 0, VkDeviceSize{oldCapacity} * VkRenderer::kParticleBytes};
        vkCmdCopyBuffer(cmd, particles_.buffer, grown.buffer, 1, &region);
      });
    }
    ctx.DestroyBuffer(particles_);
  }
  particles_ = grown;
  ++setVersion_;
  renderer.WriteSceneBufferNow(12, particles_.buffer);
  return true;
}

bool ParticlePass::EnsureKeys(VkRenderer& renderer, VkDeviceSize bytes) {
  if (keys_.buffer && keyBytes_ >= bytes) return true;
  Context& ctx = *renderer.ctx_;
  // The other frame in flight may still draw with the keys, and both records' sets name them.
  vkDeviceWaitIdle(ctx.device);
  Buffer keys = ctx.CreateBuffer(bytes, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT, false);
  if (!keys.buffer) return false;  // logged by the context; the old keys stay bound
  ctx.DestroyBuffer(keys_);
  keys_ = keys;
  keyBytes_ = bytes;
  ++setVersion_;
  renderer.WriteSceneBufferNow(13, keys_.buffer);
  return true;
}

bool ParticlePass::MakeSet(VkRenderer& renderer, int slot) {
  VkRenderer::FrameData& frame = renderer.frames_[slot];
  if (frame.particleSet) return true;
  VkDevice device = renderer.ctx_->device;
  const VkDescriptorPoolSize size{VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 5};
  VkDescriptorPoolCreateInfo poolInfo{VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO};
  poolInfo.maxSets = 1;
  poolInfo.poolSizeCount = 1;
  poolInfo.pPoolSizes = &size;
  if (!frame.particlePool && vkCreateDescriptorPool(device, &poolInfo, nullptr, &frame.particlePool) != VK_SUCCESS) {
    frame.particlePool = VK_NULL_HANDLE;
    return false;
  }
  VkDescriptorSetAllocateInfo alloc{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO};
  alloc.descriptorPool = frame.particlePool;
  alloc.descriptorSetCount = 1;
  alloc.pSetLayouts = &setLayout_;
  if (vkAllocateDescriptorSets(device, &alloc, &frame.particleSet) != VK_SUCCESS) {
    frame.particleSet = VK_NULL_HANDLE;
    return false;
  }
  frame.particleSetVersion = 0;  // a new set names nothing yet
  frame.particleSteps.version = frame.particleSort.version = 0;
  return true;
}

void ParticlePass::WriteSet(VkRenderer& renderer, int slot) {
  VkRenderer::FrameData& frame = renderer.frames_[slot];
  if (frame.particleSetVersion == setVersion_) return;
  const VkDescriptorBufferInfo buffers[] = {{frame.particleJobs.buffer, 0, VK_WHOLE_SIZE},
                                            {particles_.buffer, 0, VK_WHOLE_SIZE},
                                            {frame.emitters.buffer, 0, VK_WHOLE_SIZE},
                                            {frame.particleCounts.buffer, 0, VK_WHOLE_SIZE},
                                            {keys_.buffer, 0, VK_WHOLE_SIZE}};
  VkWriteDescriptorSet writes[std::size(buffers)];
  for (uint32_t i = 0; i < std::size(buffers); ++i) {
    writes[i] = {VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET};
    writes[i].dstSet = frame.particleSet;
    writes[i].dstBinding = 11 + i;
    writes[i].descriptorCount = 1;
    writes[i].descriptorType = VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
    writes[i].pBufferInfo = &buffers[i];
  }
  vkUpdateDescriptorSets(renderer.ctx_->device, static_cast<uint32_t>(std::size(writes)), writes, 0, nullptr);
  frame.particleSetVersion = setVersion_;
}

const std::vector<ParticleSortStep>& ParticlePass::SortSteps() const {
  static const std::vector<ParticleSortStep> none;
  return sortLength_ > 0 ? sortSteps_ : none;
}

void ParticlePass::Simulate(VkRenderer& renderer, VkCommandBuffer cmd, Scene& scene, const Camera& camera) {
  Context& ctx = *renderer.ctx_;
  const int slot = ctx.currentSlot;
  VkRenderer::FrameData& frame = renderer.frames_[slot];
  drawsReady_ = false;
  sortLength_ = 0;

  const Storage<ParticleEmitter>& pool = scene.registry.Pool<ParticleEmitter>();
  // The read-back below reads counters the device's thread wrote and a list this record kept since
  // two frames ago: their lines are asked for now and arrive while the preparation runs.
  if (frame.particleReadback && frame.particleCounts.mapped) {
    const auto* counters = static_cast<const std::byte*>(frame.particleCounts.mapped);
    const auto* entities = reinterpret_cast<const std::byte*>(frame.particleReadbackEntities.data());
    const size_t count = frame.particleReadbackEntities.size();
    for (size_t byte = 0; byte < count * sizeof(uint32_t); byte += 64) __builtin_prefetch(counters + byte);
    for (size_t byte = 0; byte < count * sizeof(Entity); byte += 64) __builtin_prefetch(entities + byte);
  }

  // A replaced buffer is named in the set again.
  const auto grow = [&](Buffer& buffer, VkDeviceSize bytes) {
    const VkBuffer before = buffer.buffer;
    renderer.Grow(buffer, bytes, -1);
    if (buffer.buffer == before) return false;
    ++setVersion_;
    return true;
  };
  // The records are written straight into this record's mapped buffer, sized for every emitter
  // first. It holds what this record's last frame wrote, two frames ago: a record whose emitter
  // kept its place and settings since gets only its matrix and its frame's parts. Each call starts
  // with cold caches, and copying every record whole took as long as making them.
  uint64_t held = frame.particleCopied;
  frame.particleCopied = 0;  // until the records and the curve rows are both up to date below
  if (pool.Size() > 0 && grow(frame.emitters, pool.Size() * sizeof(EmitterRecord))) held = 0;
  frame_.SetRecordStorage(frame.emitters.mapped, frame.emitters.size, held);
  ++renderer.particleFrame_;
  frame_.Prepare(scene, camera.position, renderer.particleFrame_, allocator_,
                 [&](uint64_t from, uint64_t to) { return GrowParticleBuffer(renderer, from, to); });

  // The counts this slot's last frame wrote (its fence was waited before this frame began), once
  // the preparation, which reads no live count, has brought every emitter into the cache.
  if (frame.particleReadback && frame.particleCounts.mapped) {
    if (!frame.particleCounts.coherent) {
      vmaInvalidateAllocation(ctx.allocator, frame.particleCounts.allocation, 0, VK_WHOLE_SIZE);
    }
    ParticleFrame::ApplyLiveCounts(scene, frame.particleReadbackEntities,
                                   static_cast<const uint32_t*>(frame.particleCounts.mapped));
  }
  frame.particleReadback = false;
  for (size_t i = 0, n = pool.Size(); i < n; ++i) {
    renderer.report_.stats.particles += static_cast<uint32_t>(std::max(pool.AtPosition(i).liveCount, 0));
  }

  // Curve rows: the binding is read by the draw even without any.
  const std::vector<glm::vec4>& curves = frame_.Curves();
  const VkBuffer curvesBefore = frame.curves.buffer;
  renderer.Grow(frame.curves, std::max<VkDeviceSize>(curves.size(), ParticleFrame::kCurveSamples) * sizeof(glm::vec4),
                14);
  if (frame.curves.buffer != curvesBefore) held = 0;
  if (!frame.curves.mapped) return;
  const std::span<const EmitterRecord> records = frame_.Records();
  if (records.empty() || !particles_.buffer) return;

  // Records, live counters and the read-back list.
  const VkDeviceSize recordBytes = records.size() * sizeof(EmitterRecord);
  const VkDeviceSize countBytes = records.size() * sizeof(uint32_t);
  grow(frame.particleCounts, countBytes);
  if (!frame.emitters.mapped || !frame.particleCounts.mapped) return;
  Flush(ctx, frame.emitters, recordBytes);
  // The rows as the records: what changed since the buffer's frame, most often nothing.
  frame_.UpdateCurveCopy(held, static_cast<glm::vec4*>(frame.curves.mapped));
  Flush(ctx, frame.curves, curves.size() * sizeof(glm::vec4));
  frame.particleCopied = frame_.Prepared();
  // The counters start at zero: written here, as this record's last frame is done with them and
  // their read-back above has run.
  std::memset(frame.particleCounts.mapped, 0, countBytes);
  Flush(ctx, frame.particleCounts, countBytes);

  // The order: sized for the sorted emitters only, a power of two of at least 1024 pairs.
  const std::vector<ParticleSortJob>* jobs = &frame_.Jobs();
  const uint64_t orderLength = jobs->empty() ? ParticleFrame::kMinOrderLength : frame_.OrderLength();
  if (!EnsureKeys(renderer, orderLength * sizeof(ParticleOrderEntry))) {
    Log(kLogWarn, "Particles: no room to sort %llu particles; they are drawn unsorted",
        static_cast<unsigned long long>(orderLength));
    frame_.DropSorting();
  }
  grow(frame.particleJobs, kJobsCameraBytes + std::max<size_t>(jobs->size(), 1) * sizeof(ParticleSortJob));
  if (!frame.particleJobs.mapped) return;
  if (!jobs->empty()) {
    auto* const head = static_cast<std::byte*>(frame.particleJobs.mapped);
    const glm::vec4 cameraAt(camera.position, 0.0f);
    std::memcpy(head, &cameraAt, kJobsCameraBytes);
    std::memcpy(head + kJobsCameraBytes, jobs->data(), jobs->size() * sizeof(ParticleSortJob));
    Flush(ctx, frame.particleJobs, kJobsCameraBytes + jobs->size() * sizeof(ParticleSortJob));
  }

  if (!MakeSet(renderer, slot)) return;
  WriteSet(renderer, slot);

  frame.particleReadbackEntities = frame_.Emitters();
  frame.particleReadback = true;
  drawsReady_ = true;
  jobs = &frame_.Jobs();
  const uint64_t orderEntries = jobs->empty() ? 0 : frame_.OrderLength();

  // The key fill, both passes and the keys stay the same while the set and the sizes stay: most
  // frames replay the ones they recorded.
  uint32_t largestSorted = 0;
  for (const ParticleSortJob& job : *jobs) largestSorted = std::max(largestSorted, job.capacity);
  const ParticleCommandShape shape{records.size(),
                                   (frame_.LargestCapacity() + 63) / 64,
                                   orderEntries,
                                   (largestSorted + 63) / 64,
                                   static_cast<uint32_t>(jobs->size()),
                                   frame_.SimulationPasses()};
  RunCommands(renderer, cmd, slot, frame.particleSteps, shape, &ParticlePass::RecordSteps);
  VkRenderer::PassCounts& counts = renderer.frame_.counts;
  counts.particleDispatches +=
      shape.passes * static_cast<uint32_t>((records.size() + kMaxDispatchRows - 1) / kMaxDispatchRows);

  if (orderEntries > 0) {
    ++counts.particleDispatches;  // the keys

    // The schedule depends on the length alone: made again only when the length changes.
    if (scheduleLength_ != orderEntries) {
      sortSteps_ = ParticleSortSchedule(orderEntries);
      scheduleLength_ = orderEntries;
    }
    sortLength_ = orderEntries;
    // Its commands too: most frames replay the ones they recorded.
    RunCommands(renderer, cmd, slot, frame.particleSort, {0, 0, orderEntries}, &ParticlePass::RecordSort);
    counts.particleDispatches += static_cast<uint32_t>(sortSteps_.size());
  }
}

void ParticlePass::RecordSteps(VkCommandBuffer cmd, VkDescriptorSet set, const ParticleCommandShape& shape) {
  // The key fill first, behind one barrier: last frame's sort wrote the keys and its sprites read
  // them; entries past the last job keep the largest key and sort last.
  if (shape.orderEntries > 0) {
    MemoryBarrier(cmd, VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT | VK_PIPELINE_STAGE_2_VERTEX_SHADER_BIT,
                  VK_ACCESS_2_SHADER_STORAGE_READ_BIT | VK_ACCESS_2_SHADER_STORAGE_WRITE_BIT,
                  VK_PIPELINE_STAGE_2_TRANSFER_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT);
    vkCmdFillBuffer(cmd, keys_.buffer, 0, shape.orderEntries * sizeof(ParticleOrderEntry), 0xFFFFFFFFu);
  }
  // Last frame's sprites read the particles this frame moves.
  MemoryBarrier(cmd, VK_PIPELINE_STAGE_2_TRANSFER_BIT | VK_PIPELINE_STAGE_2_VERTEX_SHADER_BIT,
                VK_ACCESS_2_TRANSFER_WRITE_BIT | VK_ACCESS_2_SHADER_STORAGE_READ_BIT,
                VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT,
                VK_ACCESS_2_SHADER_STORAGE_READ_BIT | VK_ACCESS_2_SHADER_STORAGE_WRITE_BIT);
  vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, layout_, 0, 1, &set, 0, nullptr);
  vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, pipelines_[kSimulation]);
  for (int32_t pass = 0; pass < static_cast<int32_t>(shape.passes); ++pass) {
    // Between stages, not after the last: the closing barrier covers it.
    if (pass > 0) ComputeToCompute(cmd);
    // Rows in batches: more emitters than one dispatch's rows still all step.
    for (uint64_t row = 0; row < shape.rows; row += kMaxDispatchRows) {
      const SimulationPush push{pass, 1, static_cast<int32_t>(row)};
      vkCmdPushConstants(cmd, layout_, VkRenderer::kPushStages, 0, sizeof(push), &push);
      vkCmdDispatch(cmd, shape.groups, static_cast<uint32_t>(std::min<uint64_t>(kMaxDispatchRows, shape.rows - row)),
                    1);
    }
  }
  // The keys read the particles the passes moved; without them the passes are the last commands.
  if (shape.orderEntries > 0) {
    ComputeToCompute(cmd);
    vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, pipelines_[kKeys]);
    vkCmdDispatch(cmd, shape.keyGroups, shape.sortJobs, 1);
  } else {
    ComputeToSprites(cmd);
  }
}

void ParticlePass::RecordSort(VkCommandBuffer cmd, VkDescriptorSet set, const ParticleCommandShape& shape) {
  vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, layout_, 0, 1, &set, 0, nullptr);
  vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, pipelines_[kSort]);
  for (const ParticleSortStep& step : sortSteps_) {
    // Each step reads what the one before wrote; the first what the keys wrote.
    ComputeToCompute(cmd);
    const SortPush push{step.mode, static_cast<int32_t>(step.k), static_cast<int32_t>(step.j),
                        static_cast<int32_t>(step.levels)};
    vkCmdPushConstants(cmd, layout_, VkRenderer::kPushStages, 0, sizeof(push), &push);
    vkCmdDispatch(cmd, ParticleSortGroups(step, shape.orderEntries), 1, 1);
  }
  ComputeToSprites(cmd);
}

void ParticlePass::RunCommands(VkRenderer& renderer, VkCommandBuffer cmd, int slot, KeptParticleCommands& kept,
                               const ParticleCommandShape& shape, RecordCommands record) {
  const VkRenderer::FrameData& frame = renderer.frames_[slot];
  if (kept.buffer && kept.version == frame.particleSetVersion && kept.shape == shape) {
    vkCmdExecuteCommands(cmd, 1, &kept.buffer);
    return;
  }
  // Recorded again: this record's last frame, the only one that ran them, is done.
  kept.version = 0;
  Context& ctx = *renderer.ctx_;
  if (!commandPool_) {
    VkCommandPoolCreateInfo poolInfo{VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO};
    poolInfo.flags = VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT;
    poolInfo.queueFamilyIndex = ctx.queueFamily;
    if (vkCreateCommandPool(ctx.device, &poolInfo, nullptr, &commandPool_) != VK_SUCCESS) {
      commandPool_ = VK_NULL_HANDLE;
    }
  }
  if (commandPool_ && !kept.buffer) {
    VkCommandBufferAllocateInfo alloc{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO};
    alloc.commandPool = commandPool_;
    alloc.level = VK_COMMAND_BUFFER_LEVEL_SECONDARY;
    alloc.commandBufferCount = 1;
    if (vkAllocateCommandBuffers(ctx.device, &alloc, &kept.buffer) != VK_SUCCESS) kept.buffer = VK_NULL_HANDLE;
  }
  const VkCommandBufferInheritanceInfo inheritance{VK_STRUCTURE_TYPE_COMMAND_BUFFER_INHERITANCE_INFO};
  VkCommandBufferBeginInfo begin{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
  begin.pInheritanceInfo = &inheritance;
  if (kept.buffer && vkBeginCommandBuffer(kept.buffer, &begin) == VK_SUCCESS) {
    (this->*record)(kept.buffer, frame.particleSet, shape);
    if (vkEndCommandBuffer(kept.buffer) == VK_SUCCESS) {
      kept.shape = shape;
      kept.version = frame.particleSetVersion;
      vkCmdExecuteCommands(cmd, 1, &kept.buffer);
      return;
    }
  }
  (this->*record)(cmd, frame.particleSet, shape);
}

void ParticlePass::Record(VkRenderer& renderer, VkCommandBuffer cmd, const Camera& camera, const Image& color,
                          const Image& depthTarget, VkExtent2D size) {
  const std::vector<ParticleDraw>& draws = frame_.Draws();
  if (!drawsReady_ || draws.empty()) return;
  // Textures first: a first use uploads, which must not happen inside the rendering.
  std::vector<int32_t>& textures = textures_;
  textures.resize(draws.size());
  for (size_t i = 0; i < draws.size(); ++i) textures[i] = renderer.TextureIndex(draws[i].emitter->texture);

  MemoryBarrier(cmd, VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT, VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT,
                VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT,
                VK_ACCESS_2_COLOR_ATTACHMENT_READ_BIT | VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT);
  VkRenderingAttachmentInfo attachment{VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO};
  attachment.imageView = color.view;
  attachment.imageLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
  attachment.loadOp = VK_ATTACHMENT_LOAD_OP_LOAD;
  attachment.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
  // Tested, never written: the same depth is sampled for the soft edges.
  VkRenderingAttachmentInfo depth{VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO};
  depth.imageView = depthTarget.view;
  depth.imageLayout = VK_IMAGE_LAYOUT_DEPTH_READ_ONLY_OPTIMAL;
  depth.loadOp = VK_ATTACHMENT_LOAD_OP_LOAD;
  depth.storeOp = VK_ATTACHMENT_STORE_OP_NONE;
  VkRenderingInfo info{VK_STRUCTURE_TYPE_RENDERING_INFO};
  info.renderArea = {{0, 0}, size};
  info.layerCount = 1;
  info.colorAttachmentCount = 1;
  info.pColorAttachments = &attachment;
  info.pDepthAttachment = &depth;
  vkCmdBeginRendering(cmd, &info);
  SetViewportAndScissor(cmd, {{0, 0}, size}, true);
  vkCmdSetCullMode(cmd, VK_CULL_MODE_NONE);
  const VkDescriptorSet set = renderer.Current().sceneSets[0];
  const VkPipelineLayout meshLayout = renderer.layouts_.meshPipeline;
  vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, meshLayout, 0, 1, &set, 0, nullptr);

  VkRenderer::PassCounts& counts = renderer.frame_.counts;
  VkPipeline bound = VK_NULL_HANDLE;
  for (size_t i = 0; i < draws.size(); ++i) {
    const ParticleDraw& d = draws[i];
    const ParticleEmitter& e = *d.emitter;
    const VkPipeline pipeline = pipelines_[e.additive ? kAdditive : kAlpha];
    if (pipeline != bound) {
      vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, pipeline);
      bound = pipeline;
      ++counts.particleRebinds;
    }
    ParticleDrawPush push;
    push.first = d.first;
    push.sorted = d.sorted ? 1u : 0u;
    push.curveRow = d.curveRow;
    push.texture = textures[i];
    push.colorStart = e.colorStart;
    push.colorEnd = e.colorEnd;
    push.size = {e.sizeStart, e.sizeEnd, e.brightness, e.stretch};
    const bool lit = e.lit < 0 ? !e.additive : e.lit != 0;
    push.flipbook = {static_cast<float>(std::max(e.flipbookColumns, 1)),
                     static_cast<float>(std::max(e.flipbookRows, 1)), e.flipbookFps, lit ? 1.0f : 0.0f};
    push.extra = {1.0f, camera.nearPlane, camera.farPlane, 0.0f};
    vkCmdPushConstants(cmd, meshLayout, VkRenderer::kPushStages, 0, sizeof(push), &push);
    vkCmdDraw(cmd, 6, d.count, 0, 0);
    ++renderer.report_.stats.draws;
    ++counts.particleDraws;
  }
  vkCmdEndRendering(cmd);
}

void ParticlePass::Shutdown(Context& ctx) {
  if (commandPool_) vkDestroyCommandPool(ctx.device, commandPool_, nullptr);
  commandPool_ = VK_NULL_HANDLE;
  for (Buffer* buffer : {&particles_, &keys_}) ctx.DestroyBuffer(*buffer);
  for (VkPipeline& pipeline : pipelines_) {
    if (pipeline) vkDestroyPipeline(ctx.device, pipeline, nullptr);
    pipeline = VK_NULL_HANDLE;
  }
  if (layout_) vkDestroyPipelineLayout(ctx.device, layout_, nullptr);
  layout_ = VK_NULL_HANDLE;
  if (setLayout_) vkDestroyDescriptorSetLayout(ctx.device, setLayout_, nullptr);
  setLayout_ = VK_NULL_HANDLE;
}

}  // namespace qv::vk
