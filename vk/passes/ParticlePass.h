#pragma once
// GPU particles. Once a frame, before any scene set is bound, the level's emitters become step
// records (the CPU side is the one the OpenGL renderer uses, render/frame/ParticleFrame), the
// shared compute shaders step them in two passes ("particle_sim.comp": emitters of their own,
// then, in frames where one bursts, sub-emitters born from their parents' events), make keys
// ("particle_keys.comp") and sort the alpha-blended ones far to near ("particle_sort.comp");
// after the opaque scene the draw ("vk_particle.vert" / "vk_particle.frag", alpha and additive)
// shows every slot as a camera-facing sprite over the lit colour and the read-only depth.
// Particles stay on the GPU: only one live count per emitter comes back, two frames late.
//
// Reads: the emitters, the frame record's emitter records, curve rows, sort jobs and live counters,
// the scene set (particles at 12, order at 13, curves at 14, textures), the depth.
// Writes: the shared particle and key buffers, the record's live counters, the lit colour (draw;
// the lit pass's other targets are left out of the rendering, as OpenGL draws to its first only:
// a software rasteriser would blend and store every bound target per sprite pixel).
// Owns the shared particle buffer (scene binding 12) with its range allocator, the key buffer
// (binding 13), the particle compute set and pipeline layouts, the five pipelines, the CPU
// particle frame, the sort schedule and the pool of the kept simulation and sort commands.
#include <cstdint>
#include <optional>
#include <vector>

#include "render/frame/ParticleFrame.h"
#include "vk/Context.h"

namespace qv {
class Scene;
class VkRenderer;
struct Camera;
}  // namespace qv

namespace qv::vk {

/// What the particle programs' commands are made for besides the set: rows (records), 64-particle
/// groups per row (the largest emitter), order entries (0: no sort), and the keys' 64-particle
/// groups per sort job (the largest sorted emitter) and jobs. The sort's depend on the order
/// entries alone.
struct ParticleCommandShape {
  uint64_t rows = 0;
  uint32_t groups = 0;
  uint64_t orderEntries = 0;
  uint32_t keyGroups = 0;
  uint32_t sortJobs = 0;
  uint32_t passes = 0;  // simulation passes: the sub-emitters' only when one bursts
  bool operator==(const ParticleCommandShape&) const = default;
};
/// Particle commands recorded once into a secondary command buffer and replayed while the set
/// and the shape they were recorded for stay.
struct KeptParticleCommands {
  VkCommandBuffer buffer = VK_NULL_HANDLE;
  ParticleCommandShape shape;
  uint64_t version = 0;  // `particleSetVersion` they were recorded for; 0 none recorded
};

class ParticlePass {
 public:
  /// The layouts, the shared particle and key buffers and the five pipelines; before the frame
  /// records, whose scene sets name the buffers. False when a pipeline cannot be made.
  bool Init(VkRenderer& renderer);
  /// A new level: every range free, no emitter known.
  void StartLevel();
  /// Runs the level's emitters: records the simulation and the sort into `cmd` (outside any
  /// rendering) and leaves the draw list. Before the frame binds any scene set: a growth of the
  /// particle or key buffer rewrites bindings 12 and 13 of every scene set after an idle wait.
  void Simulate(VkRenderer& renderer, VkCommandBuffer cmd, Scene& scene, const Camera& camera);
  /// The sprites over the lit colour (the one colour attachment) and the depth (read-only).
  void Record(VkRenderer& renderer, VkCommandBuffer cmd, const Camera& camera, const Image& color, const Image& depth,
              VkExtent2D size);
  void Shutdown(Context& ctx);

  /// The first particle of a free range of `count` particles, growing the buffer when none fits.
  std::optional<uint32_t> Allocate(VkRenderer& renderer, uint32_t count);
  const ParticleRangeAllocator& Allocator() const { return allocator_; }
  /// This frame's particle records, curve rows, sort jobs and draw list.
  const ParticleFrame& Frame() const { return frame_; }
  /// Whether this frame's simulation was recorded (there were emitters to step).
  bool Simulated() const { return drawsReady_; }
  /// The sort dispatches recorded this frame, in order.
  const std::vector<ParticleSortStep>& SortSteps() const;
  /// Bytes of the shared key buffer.
  VkDeviceSize KeyBytes() const { return keyBytes_; }
  /// The shared particle buffer (scene binding 12) and key buffer (binding 13).
  const Buffer& ParticleBuffer() const { return particles_; }
  const Buffer& KeyBuffer() const { return keys_; }
  enum Program : int { kAlpha, kAdditive, kSimulation, kKeys, kSort, kPrograms };
  VkPipeline Pipeline(Program program) const { return pipelines_[program]; }

 private:
  bool GrowParticleBuffer(VkRenderer& renderer, uint64_t oldCapacity, uint64_t newCapacity);
  bool EnsureKeys(VkRenderer& renderer, VkDeviceSize bytes);
  /// Makes the record's particle set once; false when it cannot be made.
  bool MakeSet(VkRenderer& renderer, int slot);
  /// Points the record's particle set at the current buffers when any was replaced since.
  void WriteSet(VkRenderer& renderer, int slot);
  /// Records the key fill, the simulation passes and, when there is an order, the keys into
  /// `cmd`; without an order it ends with the barrier before the sprites and the read-back (binds
  /// the set and the simulation program, then the keys').
  void RecordSteps(VkCommandBuffer cmd, VkDescriptorSet set, const ParticleCommandShape& shape);
  /// Records the sort of the shape's order entries into `cmd`, ending with the barrier before the
  /// sprites and the read-back (binds the set and the sort program).
  void RecordSort(VkCommandBuffer cmd, VkDescriptorSet set, const ParticleCommandShape& shape);
  using RecordCommands = void (ParticlePass::*)(VkCommandBuffer, VkDescriptorSet, const ParticleCommandShape&);
  /// Executes the record's kept commands in `cmd`, recorded again by `record` when the shape or
  /// the set changed; records them straight into `cmd` when they cannot be kept.
  void RunCommands(VkRenderer& renderer, VkCommandBuffer cmd, int slot, KeptParticleCommands& kept,
                   const ParticleCommandShape& shape, RecordCommands record);

  Buffer particles_, keys_;
  VkDeviceSize keyBytes_ = 0;
  ParticleRangeAllocator allocator_;
  ParticleFrame frame_;
  VkDescriptorSetLayout setLayout_ = VK_NULL_HANDLE;
  VkPipelineLayout layout_ = VK_NULL_HANDLE;
  VkPipeline pipelines_[kPrograms] = {};
  bool drawsReady_ = false;                  // this frame's simulation was recorded
  std::vector<ParticleSortStep> sortSteps_;  // the schedule for `scheduleLength_` entries
  uint64_t sortLength_ = 0;                  // 0: no sort this frame
  uint64_t scheduleLength_ = 0;              // what `sortSteps_` was made for
  /// Counts replacements of the buffers the particle programs' set names: a handle may be
  /// reused after its buffer is gone, so a set is rewritten when this moved, not when a handle did.
  uint64_t setVersion_ = 1;
  std::vector<int32_t> textures_;               // the draw's texture slots, per draw
  VkCommandPool commandPool_ = VK_NULL_HANDLE;  // the records' kept commands
};

}  // namespace qv::vk
