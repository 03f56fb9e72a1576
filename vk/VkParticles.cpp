// GPU particles on Vulkan. Once a frame, before any scene set is bound, the level's emitters
// become step records (the CPU side is the one the OpenGL renderer uses, render/frame/
// ParticleFrame), the shared compute shaders step them in two passes (emitters of their own,
// then sub-emitters born from their parents' events) and sort the alpha-blended ones far to
// near; after the opaque scene the particle pass draws every slot as a camera-facing sprite.
// Particles stay on the GPU: only one live count per emitter comes back, two frames late.
#include <algorithm>
#include <cstddef>
#include <cstring>
#include <iterator>

#include <glm/vec4.hpp>

#include "app/core/Log.h"
#include "scene/Camera.h"
#include "scene/Scene.h"
#include "vk/VkRenderer.h"

namespace qv {
namespace {

/// Rows of one dispatch: the smallest group count limit a device may have.
constexpr uint32_t kMaxDispatchRows = 65535;
/// The camera position (a vec4) ahead of the sort jobs: "particle_keys.comp" reads it there.
constexpr size_t kJobsCameraBytes = sizeof(glm::vec4);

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
  vk::MemoryBarrier(cmd, VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT, VK_ACCESS_2_SHADER_STORAGE_WRITE_BIT,
                    VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT,
                    VK_ACCESS_2_SHADER_STORAGE_READ_BIT | VK_ACCESS_2_SHADER_STORAGE_WRITE_BIT);
}

// The sprites read particles and order; the CPU reads the live counts after the fence. The last
// kept commands end with it: a command fewer for the primary to record each frame.
void ComputeToSprites(VkCommandBuffer cmd) {
  vk::MemoryBarrier(cmd, VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT, VK_ACCESS_2_SHADER_STORAGE_WRITE_BIT,
                    VK_PIPELINE_STAGE_2_VERTEX_SHADER_BIT | VK_PIPELINE_STAGE_2_HOST_BIT,
                    VK_ACCESS_2_SHADER_STORAGE_READ_BIT | VK_ACCESS_2_HOST_READ_BIT);
}

// Coherent memory needs no flush, and the allocator would only learn that by reading the
// allocation's memory type: lines that are cold at every frame.
void Flush(const vk::Context& ctx, const vk::Buffer& buffer, VkDeviceSize bytes) {
  if (bytes > 0 && !buffer.coherent) vmaFlushAllocation(ctx.allocator, buffer.allocation, 0, bytes);
}

}  // namespace

bool VkRenderer::EnsureParticleKeys(VkDeviceSize bytes) {
  if (particleKeys_.buffer && particleKeyBytes_ >= bytes) return true;
  // The other frame in flight may still draw with the keys, and both records' sets name them.
  vkDeviceWaitIdle(ctx_->device);
  vk::Buffer keys =
      ctx_->CreateBuffer(bytes, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT, false);
  if (!keys.buffer) return false;  // logged by the context; the old keys stay bound
  ctx_->DestroyBuffer(particleKeys_);
  particleKeys_ = keys;
  particleKeyBytes_ = bytes;
  ++particleSetVersion_;
  WriteSceneBufferNow(13, particleKeys_.buffer);
  return true;
}

bool VkRenderer::ParticleSet(FrameData& frame) {
  if (frame.particleSet) return true;
  const VkDescriptorPoolSize size{VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 5};
  VkDescriptorPoolCreateInfo poolInfo{VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO};
  poolInfo.maxSets = 1;
  poolInfo.poolSizeCount = 1;
  poolInfo.pPoolSizes = &size;
  if (!frame.particlePool &&
      vkCreateDescriptorPool(ctx_->device, &poolInfo, nullptr, &frame.particlePool) != VK_SUCCESS) {
    frame.particlePool = VK_NULL_HANDLE;
    return false;
  }
  VkDescriptorSetAllocateInfo alloc{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO};
  alloc.descriptorPool = frame.particlePool;
  alloc.descriptorSetCount = 1;
  alloc.pSetLayouts = &particleSetLayout_;
  if (vkAllocateDescriptorSets(ctx_->device, &alloc, &frame.particleSet) != VK_SUCCESS) {
    frame.particleSet = VK_NULL_HANDLE;
    return false;
  }
  frame.particleSetVersion = 0;  // a new set names nothing yet
  frame.particleSteps.version = frame.particleSort.version = 0;
  return true;
}

void VkRenderer::WriteParticleSet(FrameData& frame) {
  if (frame.particleSetVersion == particleSetVersion_) return;
  const VkDescriptorBufferInfo buffers[] = {{frame.particleJobs.buffer, 0, VK_WHOLE_SIZE},
                                            {particleBuffer_.buffer, 0, VK_WHOLE_SIZE},
                                            {frame.emitters.buffer, 0, VK_WHOLE_SIZE},
                                            {frame.particleCounts.buffer, 0, VK_WHOLE_SIZE},
                                            {particleKeys_.buffer, 0, VK_WHOLE_SIZE}};
  VkWriteDescriptorSet writes[std::size(buffers)];
  for (uint32_t i = 0; i < std::size(buffers); ++i) {
    writes[i] = {VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET};
    writes[i].dstSet = frame.particleSet;
    writes[i].dstBinding = 11 + i;
    writes[i].descriptorCount = 1;
    writes[i].descriptorType = VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
    writes[i].pBufferInfo = &buffers[i];
  }
  vkUpdateDescriptorSets(ctx_->device, static_cast<uint32_t>(std::size(writes)), writes, 0, nullptr);
  frame.particleSetVersion = particleSetVersion_;
}

const std::vector<ParticleSortStep>& VkRenderer::ParticleSortSteps() const {
  static const std::vector<ParticleSortStep> none;
  return particleSortLength_ > 0 ? particleSortSteps_ : none;
}

void VkRenderer::UpdateParticles(VkCommandBuffer cmd, Scene& scene, const Camera& camera) {
  vk::Context& ctx = *ctx_;
  FrameData& frame = Current();
  particleDrawsReady_ = false;
  particleSortLength_ = 0;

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
  const auto grow = [this](vk::Buffer& buffer, VkDeviceSize bytes) {
    const VkBuffer before = buffer.buffer;
    Grow(buffer, bytes, -1);
    if (buffer.buffer == before) return false;
    ++particleSetVersion_;
    return true;
  };
  // The records are written straight into this record's mapped buffer, sized for every emitter
  // first. It holds what this record's last frame wrote, two frames ago: a record whose emitter
  // kept its place and settings since gets only its matrix and its frame's parts. Each call starts
  // with cold caches, and copying every record whole took as long as making them.
  uint64_t held = frame.particleCopied;
  frame.particleCopied = 0;  // until the records and the curve rows are both up to date below
  if (pool.Size() > 0 && grow(frame.emitters, pool.Size() * sizeof(EmitterRecord))) held = 0;
  particles_.SetRecordStorage(frame.emitters.mapped, frame.emitters.size, held);
  ++particleFrame_;
  particles_.Prepare(scene, camera.position, particleFrame_, particleAllocator_,
                     [this](uint64_t from, uint64_t to) { return GrowParticleBuffer(from, to); });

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
    report_.stats.particles += static_cast<uint32_t>(std::max(pool.AtPosition(i).liveCount, 0));
  }

  // Curve rows: the binding is read by the particle pass even without any.
  const std::vector<glm::vec4>& curves = particles_.Curves();
  const VkBuffer curvesBefore = frame.curves.buffer;
  Grow(frame.curves, std::max<VkDeviceSize>(curves.size(), ParticleFrame::kCurveSamples) * sizeof(glm::vec4), 14);
  if (frame.curves.buffer != curvesBefore) held = 0;
  if (!frame.curves.mapped) return;
  const std::span<const EmitterRecord> records = particles_.Records();
  if (records.empty() || !particleBuffer_.buffer) return;

  // Records, live counters and the read-back list.
  const VkDeviceSize recordBytes = records.size() * sizeof(EmitterRecord);
  const VkDeviceSize countBytes = records.size() * sizeof(uint32_t);
  grow(frame.particleCounts, countBytes);
  if (!frame.emitters.mapped || !frame.particleCounts.mapped) return;
  Flush(ctx, frame.emitters, recordBytes);
  // The rows as the records: what changed since the buffer's frame, most often nothing.
  particles_.UpdateCurveCopy(held, static_cast<glm::vec4*>(frame.curves.mapped));
  Flush(ctx, frame.curves, curves.size() * sizeof(glm::vec4));
  frame.particleCopied = particles_.Prepared();
  // The counters start at zero: written here, as this record's last frame is done with them and
  // their read-back above has run.
  std::memset(frame.particleCounts.mapped, 0, countBytes);
  Flush(ctx, frame.particleCounts, countBytes);

  // The order: sized for the sorted emitters only, a power of two of at least 1024 pairs.
  const std::vector<ParticleSortJob>* jobs = &particles_.Jobs();
  const uint64_t orderLength = jobs->empty() ? ParticleFrame::kMinOrderLength : particles_.OrderLength();
  if (!EnsureParticleKeys(orderLength * sizeof(ParticleOrderEntry))) {
    Log(kLogWarn, "Particles: no room to sort %llu particles; they are drawn unsorted",
        static_cast<unsigned long long>(orderLength));
    particles_.DropSorting();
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

  if (!ParticleSet(frame)) return;
  WriteParticleSet(frame);

  frame.particleReadbackEntities = particles_.Emitters();
  frame.particleReadback = true;
  particleDrawsReady_ = true;
  jobs = &particles_.Jobs();
  const uint64_t orderEntries = jobs->empty() ? 0 : particles_.OrderLength();

  // The key fill, both passes and the keys stay the same while the set and the sizes stay: most
  // frames replay the ones they recorded.
  uint32_t largestSorted = 0;
  for (const ParticleSortJob& job : *jobs) largestSorted = std::max(largestSorted, job.capacity);
  const ParticleCommandShape shape{records.size(), (particles_.LargestCapacity() + 63) / 64, orderEntries,
                                   (largestSorted + 63) / 64, static_cast<uint32_t>(jobs->size())};
  RunParticleCommands(cmd, frame, frame.particleSteps, shape, &VkRenderer::RecordParticleSteps);
  counts_.particleDispatches += 2 * static_cast<uint32_t>((records.size() + kMaxDispatchRows - 1) / kMaxDispatchRows);

  if (orderEntries > 0) {
    ++counts_.particleDispatches;  // the keys

    // The schedule depends on the length alone: made again only when the length changes.
    if (particleScheduleLength_ != orderEntries) {
      particleSortSteps_ = ParticleSortSchedule(orderEntries);
      particleScheduleLength_ = orderEntries;
    }
    particleSortLength_ = orderEntries;
    // Its commands too: most frames replay the ones they recorded.
    RunParticleCommands(cmd, frame, frame.particleSort, {0, 0, orderEntries}, &VkRenderer::RecordParticleSort);
    counts_.particleDispatches += static_cast<uint32_t>(particleSortSteps_.size());
  }
}

void VkRenderer::RecordParticleSteps(VkCommandBuffer cmd, VkDescriptorSet set, const ParticleCommandShape& shape) {
  // The key fill first, behind one barrier: last frame's sort wrote the keys and its sprites read
  // them; entries past the last job keep the largest key and sort last.
  if (shape.orderEntries > 0) {
    vk::MemoryBarrier(cmd, VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT | VK_PIPELINE_STAGE_2_VERTEX_SHADER_BIT,
                      VK_ACCESS_2_SHADER_STORAGE_READ_BIT | VK_ACCESS_2_SHADER_STORAGE_WRITE_BIT,
                      VK_PIPELINE_STAGE_2_TRANSFER_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT);
    vkCmdFillBuffer(cmd, particleKeys_.buffer, 0, shape.orderEntries * sizeof(ParticleOrderEntry), 0xFFFFFFFFu);
  }
  // Last frame's sprites read the particles this frame moves.
  vk::MemoryBarrier(cmd, VK_PIPELINE_STAGE_2_TRANSFER_BIT | VK_PIPELINE_STAGE_2_VERTEX_SHADER_BIT,
                    VK_ACCESS_2_TRANSFER_WRITE_BIT | VK_ACCESS_2_SHADER_STORAGE_READ_BIT,
                    VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT,
                    VK_ACCESS_2_SHADER_STORAGE_READ_BIT | VK_ACCESS_2_SHADER_STORAGE_WRITE_BIT);
  vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, particleLayout_, 0, 1, &set, 0, nullptr);
  vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, pipelines_[kParticleSim]);
  for (int32_t pass = 0; pass < 2; ++pass) {
    // Between stages, not after the last: the closing barrier covers it.
    if (pass > 0) ComputeToCompute(cmd);
    // Rows in batches: more emitters than one dispatch's rows still all step.
    for (uint64_t row = 0; row < shape.rows; row += kMaxDispatchRows) {
      const SimulationPush push{pass, 1, static_cast<int32_t>(row)};
      vkCmdPushConstants(cmd, particleLayout_, kPushStages, 0, sizeof(push), &push);
      vkCmdDispatch(cmd, shape.groups, static_cast<uint32_t>(std::min<uint64_t>(kMaxDispatchRows, shape.rows - row)),
                    1);
    }
  }
  // The keys read the particles the passes moved; without them the passes are the last commands.
  if (shape.orderEntries > 0) {
    ComputeToCompute(cmd);
    vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, pipelines_[kParticleKeys]);
    vkCmdDispatch(cmd, shape.keyGroups, shape.sortJobs, 1);
  } else {
    ComputeToSprites(cmd);
  }
}

void VkRenderer::RecordParticleSort(VkCommandBuffer cmd, VkDescriptorSet set, const ParticleCommandShape& shape) {
  vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, particleLayout_, 0, 1, &set, 0, nullptr);
  vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, pipelines_[kParticleSort]);
  const uint32_t blocks = static_cast<uint32_t>(shape.orderEntries / 1024);
  for (const ParticleSortStep& step : particleSortSteps_) {
    // Each step reads what the one before wrote; the first what the keys wrote.
    ComputeToCompute(cmd);
    const SortPush push{step.mode, static_cast<int32_t>(step.k), static_cast<int32_t>(step.j)};
    vkCmdPushConstants(cmd, particleLayout_, kPushStages, 0, sizeof(push), &push);
    vkCmdDispatch(cmd, blocks, 1, 1);
  }
  ComputeToSprites(cmd);
}

void VkRenderer::RunParticleCommands(VkCommandBuffer cmd, FrameData& frame, KeptParticleCommands& kept,
                                     const ParticleCommandShape& shape, RecordParticleCommands record) {
  if (kept.buffer && kept.version == frame.particleSetVersion && kept.shape == shape) {
    vkCmdExecuteCommands(cmd, 1, &kept.buffer);
    return;
  }
  // Recorded again: this record's last frame, the only one that ran them, is done.
  kept.version = 0;
  if (!particleCommandPool_) {
    VkCommandPoolCreateInfo poolInfo{VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO};
    poolInfo.flags = VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT;
    poolInfo.queueFamilyIndex = ctx_->queueFamily;
    if (vkCreateCommandPool(ctx_->device, &poolInfo, nullptr, &particleCommandPool_) != VK_SUCCESS) {
      particleCommandPool_ = VK_NULL_HANDLE;
    }
  }
  if (particleCommandPool_ && !kept.buffer) {
    VkCommandBufferAllocateInfo alloc{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO};
    alloc.commandPool = particleCommandPool_;
    alloc.level = VK_COMMAND_BUFFER_LEVEL_SECONDARY;
    alloc.commandBufferCount = 1;
    if (vkAllocateCommandBuffers(ctx_->device, &alloc, &kept.buffer) != VK_SUCCESS) kept.buffer = VK_NULL_HANDLE;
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

void VkRenderer::ParticlePass(VkCommandBuffer cmd, const Camera& camera) {
  const std::vector<ParticleDraw>& draws = particles_.Draws();
  if (!particleDrawsReady_ || draws.empty()) return;
  // Textures first: a first use uploads, which must not happen inside the rendering.
  std::vector<int32_t>& textures = particleTextures_;
  textures.resize(draws.size());
  for (size_t i = 0; i < draws.size(); ++i) textures[i] = TextureIndex(draws[i].emitter->texture);

  Targets& t = targets_;
  vk::MemoryBarrier(cmd, VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT, VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT,
                    VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT,
                    VK_ACCESS_2_COLOR_ATTACHMENT_READ_BIT | VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT);
  VkRenderingAttachmentInfo colors[4];
  const VkImageView views[4] = {t.litColor.view, t.normalMotion.view, t.reflection.view, t.reflectionWeight.view};
  for (int i = 0; i < 4; ++i) {
    colors[i] = {VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO};
    colors[i].imageView = views[i];
    colors[i].imageLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
    colors[i].loadOp = VK_ATTACHMENT_LOAD_OP_LOAD;
    colors[i].storeOp = VK_ATTACHMENT_STORE_OP_STORE;
  }
  // Tested, never written: the same depth is sampled for the soft edges.
  VkRenderingAttachmentInfo depth{VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO};
  depth.imageView = t.depth.view;
  depth.imageLayout = VK_IMAGE_LAYOUT_DEPTH_READ_ONLY_OPTIMAL;
  depth.loadOp = VK_ATTACHMENT_LOAD_OP_LOAD;
  depth.storeOp = VK_ATTACHMENT_STORE_OP_NONE;
  VkRenderingInfo info{VK_STRUCTURE_TYPE_RENDERING_INFO};
  info.renderArea = {{0, 0}, renderSize_};
  info.layerCount = 1;
  info.colorAttachmentCount = 4;
  info.pColorAttachments = colors;
  info.pDepthAttachment = &depth;
  vkCmdBeginRendering(cmd, &info);
  SetViewportAndScissor(cmd, {{0, 0}, renderSize_}, true);
  vkCmdSetCullMode(cmd, VK_CULL_MODE_NONE);
  const VkDescriptorSet set = Current().sceneSets[0];
  vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, meshLayout_, 0, 1, &set, 0, nullptr);

  VkPipeline bound = VK_NULL_HANDLE;
  for (size_t i = 0; i < draws.size(); ++i) {
    const ParticleDraw& d = draws[i];
    const ParticleEmitter& e = *d.emitter;
    const VkPipeline pipeline = pipelines_[e.additive ? kAdditiveParticles : kAlphaParticles];
    if (pipeline != bound) {
      vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, pipeline);
      bound = pipeline;
      ++counts_.particleRebinds;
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
    vkCmdPushConstants(cmd, meshLayout_, kPushStages, 0, sizeof(push), &push);
    vkCmdDraw(cmd, 6, d.count, 0, 0);
    ++report_.stats.draws;
    ++counts_.particleDraws;
  }
  vkCmdEndRendering(cmd);
}

}  // namespace qv
