#pragma once
// GPU particles: each frame uploads the emitter records ParticleFrame builds, spawns and
// integrates every particle with "particle_sim.comp" (two dispatches: ordinary emitters, then
// sub-emitters, which see their parents' deaths and floor hits of this frame), sorts the
// alpha-blended emitters' particles far to near with "particle_keys.comp" and the bitonic
// "particle_sort.comp", and draws every particle as a camera-facing quad ("particle.vert",
// "particle.frag"): additive emitters add light, the others blend over the scene, both without
// writing depth. Live counts come back through a GpuReadback a frame or two later.
//
// Buffers: storage binding 11 sort jobs, 12 particles, 13 emitter records, 14 live counters,
// 15 order entries; the light clusters at 0-2 while drawing. Texture units: 0 the emitter's
// texture, 1 the depth pre-pass depth (soft particles), 2 the curve texture, 11 light probes.
//
// Main thread, GL context current from Init to Shutdown.
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include <glm/mat4x4.hpp>
#include <glm/vec2.hpp>
#include <glm/vec3.hpp>

#include "render/frame/ParticleFrame.h"
#include "render/frame/RenderStats.h"

namespace qv {

struct GpuReadback;
class BakedLighting;
class LightClusters;
class Scene;
class Shader;
struct Camera;

struct ParticleDrawInputs {
  const Camera& camera;
  glm::mat4 viewProj;
  bool hasSun = false;
  glm::vec3 sunDirection{0.0f, -1.0f, 0.0f};
  glm::vec3 sunColor{0.0f};
  glm::ivec2 internalSize{1, 1};
  float nearPlane = 0.1f;
  float farPlane = 1000.0f;
  /// The depth pre-pass ran: particles fade where they meet the scene ("uSoft").
  bool soft = false;
  uint32_t depthTexture = 0;
  /// The sky's nine harmonics (27 floats) and the frame's sky-light intensity.
  const float* sh = nullptr;
  float iblIntensity = 1.0f;
  const LightClusters& clusters;
  RenderStats& stats;
  /// The level's probe grid: lit particles inside it take its light instead of the sky's; none
  /// without (the light_probes setting switches it, `probes`).
  const BakedLighting* baked = nullptr;
  bool probes = false;
};

class ParticlePass {
 public:
  static constexpr uint32_t kJobBinding = 11, kParticleBinding = 12, kRecordBinding = 13, kCounterBinding = 14,
                            kOrderBinding = 15;
  /// Emitter rows per simulation dispatch: the y count every driver must accept.
  static constexpr uint64_t kMaxDispatchRows = 65535;
  /// Bytes of the counter buffer used when no read-back copy is free.
  static constexpr size_t kScratchBytes = 65536;

  ParticlePass();
  ~ParticlePass();
  ParticlePass(const ParticlePass&) = delete;
  ParticlePass& operator=(const ParticlePass&) = delete;

  /// Links the four programs and makes the corner quad and the scratch counters; false when a
  /// program fails (logged by the shader library).
  bool Init();
  void Shutdown();
  /// Every slot range forgotten, the whole buffer one free range, pending read-backs dropped.
  void ResetLevel();

  /// Takes the live counts that arrived, prepares the frame's emitters, simulates and sorts.
  void Simulate(Scene& scene, glm::vec3 cameraPosition, uint64_t frameCounter, RenderStats& stats);
  /// Draws the emitters of the last Simulate into the bound framebuffer's attachment 0.
  void Draw(const ParticleDrawInputs& in);

  /// n particles of the particle buffer (grown as needed); nothing when it cannot be had.
  std::optional<uint64_t> AllocateParticles(uint64_t n);

  const ParticleFrame& Frame() const { return frame_; }
  const ParticleRangeAllocator& Allocator() const { return allocator_; }
  uint32_t ParticleBuffer() const { return particleBuffer_; }
  uint32_t OrderBuffer() const { return orderBuffer_; }

 private:
  bool Grow(uint64_t oldCapacity, uint64_t newCapacity);
  void PollCounts(Scene& scene);
  void Sort(glm::vec3 cameraPosition);

  ParticleFrame frame_;
  ParticleRangeAllocator allocator_;
  std::unique_ptr<Shader> sim_, keys_, sort_, draw_;
  uint32_t particleBuffer_ = 0, recordBuffer_ = 0, orderBuffer_ = 0, jobBuffer_ = 0, scratch_ = 0;
  uint64_t orderBytes_ = 0;
  uint32_t curveTexture_ = 0, blackTexture_ = 0;
  int curveTextureRows_ = 0;
  uint32_t cornerVao_ = 0, cornerBuffer_ = 0;
  std::unique_ptr<GpuReadback> counts_;
  // Per read-back copy: the emitters it counted, in record order, and the frame.
  std::array<std::vector<Entity>, 3> countedEntities_;
  std::array<uint64_t, 3> countedFrame_{};
};

}  // namespace qv
