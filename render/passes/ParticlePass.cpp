/*
 * Simulates, sorts and draws particles that live in one GPU storage buffer. Simulate first applies
 * live counts from earlier frames, then lets ParticleFrame lay out the emitters, which may enlarge
 * the buffer through Grow, runs the compute passes and ends with Sort. Draw then reads the draw
 * list, particle buffer and order buffer which that left behind, so it has to follow Simulate in
 * the frame. Barriers between dispatches make each step see the writes of the one before. Counts
 * return through fenced copies that are polled and never waited for.
 */
#include "render/passes/ParticlePass.h"

#include <algorithm>

#include "app/core/Log.h"
#include "render/BakedLighting.h"
#include "render/Clusters.h"
#include "render/Gl.h"
#include "render/GpuReadback.h"
#include "render/Shader.h"
#include "render/core/Texture.h"
#include "render/frame/ClusterGrid.h"
#include "scene/Camera.h"
#include "scene/Scene.h"

namespace qv {
namespace {

constexpr GLbitfield kStorageBarrier = GL_SHADER_STORAGE_BARRIER_BIT;

// True when the driver reported running out of memory since the last check; other errors are
// left for whoever checks them.
bool OutOfMemory() {
  // Without a loaded glGetError no failure can be seen, and the allocation counts as successful.
  if (!gl::glGetError) return false;
  return gl::glGetError() == GL_OUT_OF_MEMORY;
}

GLuint ViewTexture(const Texture* texture) { return texture ? texture->GlName() : 0; }

}  // namespace

ParticlePass::ParticlePass()
    : sim_(std::make_unique<Shader>()),
      keys_(std::make_unique<Shader>()),
      sort_(std::make_unique<Shader>()),
      draw_(std::make_unique<Shader>()),
      counts_(std::make_unique<GpuReadback>()) {}
ParticlePass::~ParticlePass() = default;

bool ParticlePass::Init() {
  // All programs are linked before any buffer or texture is made, so a failed link leaves no GL
  // objects to release.
  if (!draw_->Link("particle.vert", "particle.frag")) return false;
  if (!sim_->LinkCompute("particle_sim.comp") || !keys_->LinkCompute("particle_keys.comp") ||
      !sort_->LinkCompute("particle_sort.comp")) {
    return false;
  }
  // The corners are in triangle strip order, two floats each, hence the stride of 8 bytes.
  const float corners[8] = {-1.0f, -1.0f, 1.0f, -1.0f, -1.0f, 1.0f, 1.0f, 1.0f};
  gl::glGenVertexArrays(1, &cornerVao_);
  gl::glBindVertexArray(cornerVao_);
  gl::glGenBuffers(1, &cornerBuffer_);
  gl::glBindBuffer(GL_ARRAY_BUFFER, cornerBuffer_);
  gl::glBufferData(GL_ARRAY_BUFFER, sizeof(corners), corners, GL_STATIC_DRAW);
  gl::glEnableVertexAttribArray(0);
  gl::glVertexAttribPointer(0, 2, GL_FLOAT, GL_FALSE, 8, nullptr);
  gl::glBindVertexArray(0);

  gl::glGenBuffers(1, &scratch_);
  gl::glBindBuffer(GL_SHADER_STORAGE_BUFFER, scratch_);
  gl::glBufferData(GL_SHADER_STORAGE_BUFFER, kScratchBytes, nullptr, GL_DYNAMIC_DRAW);
  gl::glGenBuffers(1, &recordBuffer_);
  gl::glGenBuffers(1, &jobBuffer_);
  gl::glGenBuffers(1, &orderBuffer_);

  const float black[4] = {0.0f, 0.0f, 0.0f, 0.0f};
  gl::glGenTextures(1, &blackTexture_);
  gl::glBindTexture(GL_TEXTURE_2D, blackTexture_);
  gl::glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA16F, 1, 1, 0, GL_RGBA, GL_FLOAT, black);
  // The default minifying filter expects mipmaps, and with a single level the texture would be
  // incomplete.
  gl::glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
  gl::glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
  return true;
}

void ParticlePass::Shutdown() {
  counts_->Destroy();
  // Each name is zeroed once deleted, so a second Shutdown deletes nothing.
  for (uint32_t* buffer : {&particleBuffer_, &recordBuffer_, &orderBuffer_, &jobBuffer_, &scratch_, &cornerBuffer_}) {
    if (*buffer) gl::glDeleteBuffers(1, buffer);
    *buffer = 0;
  }
  for (uint32_t* texture : {&curveTexture_, &blackTexture_}) {
    if (*texture) gl::glDeleteTextures(1, texture);
    *texture = 0;
  }
  if (cornerVao_) gl::glDeleteVertexArrays(1, &cornerVao_);
  cornerVao_ = 0;
  // The recorded sizes go with their objects; a stale orderBytes_ would make Sort skip allocating
  // the new order buffer.
  orderBytes_ = 0;
  curveTextureRows_ = 0;
  sim_ = std::make_unique<Shader>();
  keys_ = std::make_unique<Shader>();
  sort_ = std::make_unique<Shader>();
  draw_ = std::make_unique<Shader>();
  frame_.ResetLevel();
  allocator_ = ParticleRangeAllocator{};
}

void ParticlePass::ResetLevel() {
  frame_.ResetLevel();
  allocator_.Reset();
  // Counts still on their way belong to entities of the old level and must not be applied to the
  // new one.
  counts_->ClearFences();
}

// Moves the particles into a larger buffer. Growing from 1000 to 2000 copies the first 1000 to the
// same offsets, so slot ranges already handed out stay valid; the new slots hold undefined data.
// On failure the old buffer and its contents remain in use.
bool ParticlePass::Grow(uint64_t oldCapacity, uint64_t newCapacity) {
  GLuint grown = 0;
  OutOfMemory();  // an older error must not count against this allocation
  gl::glGenBuffers(1, &grown);
  gl::glBindBuffer(GL_SHADER_STORAGE_BUFFER, grown);
  gl::glBufferData(GL_SHADER_STORAGE_BUFFER, static_cast<GLsizeiptr>(newCapacity * sizeof(GpuParticle)), nullptr,
                   GL_DYNAMIC_DRAW);
  if (OutOfMemory()) {
    gl::glDeleteBuffers(1, &grown);
    Log(kLogWarn, "Particles: the graphics card has no memory for %llu particles",
        static_cast<unsigned long long>(newCapacity));
    return false;
  }
  if (particleBuffer_ != 0) {
    if (oldCapacity > 0) {
      // Compute shaders wrote the particles, and without this barrier the copy could miss their
      // last writes.
      gl::glMemoryBarrier(GL_BUFFER_UPDATE_BARRIER_BIT);
      gl::glBindBuffer(GL_COPY_READ_BUFFER, particleBuffer_);
      gl::glBindBuffer(GL_COPY_WRITE_BUFFER, grown);
      gl::glCopyBufferSubData(GL_COPY_READ_BUFFER, GL_COPY_WRITE_BUFFER, 0, 0,
                              static_cast<GLsizeiptr>(oldCapacity * sizeof(GpuParticle)));
    }
    gl::glDeleteBuffers(1, &particleBuffer_);
  }
  particleBuffer_ = grown;
  return true;
}

std::optional<uint64_t> ParticlePass::AllocateParticles(uint64_t n) {
  return allocator_.Allocate(n, [this](uint64_t from, uint64_t to) { return Grow(from, to); });
}

void ParticlePass::PollCounts(Scene& scene) {
  // Oldest first, so that the newest counts that arrived are the ones left.
  for (;;) {
    // Each round applies one finished copy. With frames 12, 10 and 11 all ready, the rounds take
    // 10, 11 and 12, and the counts of 12 remain.
    GpuReadback::ReadbackCopy* oldest = nullptr;
    size_t index = 0;
    for (size_t i = 0; i < counts_->copies.size(); ++i) {
      GpuReadback::ReadbackCopy& copy = counts_->copies[i];
      if (!copy.fence || (oldest && countedFrame_[i] >= countedFrame_[index])) continue;
      // A timeout of 0 only asks for the state, so a copy the GPU has not finished is left for a
      // later frame.
      if (gl::glClientWaitSync(copy.fence, 0, 0) == GL_TIMEOUT_EXPIRED) continue;
      oldest = &copy;
      index = i;
    }
    if (!oldest) return;
    ParticleFrame::ApplyLiveCounts(scene, countedEntities_[index], static_cast<const uint32_t*>(oldest->mapped));
    gl::glDeleteSync(oldest->fence);
    // Clearing the fence keeps this copy from being picked again, which is also what ends the
    // outer loop.
    oldest->fence = nullptr;
  }
}

void ParticlePass::Simulate(Scene& scene, glm::vec3 cameraPosition, uint64_t frameCounter, RenderStats& stats) {
  PollCounts(scene);
  const Storage<ParticleEmitter>& emitters = scene.registry.Pool<ParticleEmitter>();
  for (size_t i = 0, n = emitters.Size(); i < n; ++i) {
    // The sum uses the counts read back so far, not this frame's. A negative count is raised to 0,
    // as -1 cast to unsigned would add 4294967295.
    stats.particles += static_cast<uint32_t>(std::max(emitters.AtPosition(i).liveCount, 0));
  }
  // Prepare can replace particleBuffer_ through Grow, so the buffer is checked and bound only
  // after it.
  frame_.Prepare(scene, cameraPosition, frameCounter, allocator_,
                 [this](uint64_t from, uint64_t to) { return Grow(from, to); });
  const std::span<const EmitterRecord> records = frame_.Records();
  if (records.empty() || particleBuffer_ == 0) return;

  gl::glBindBuffer(GL_SHADER_STORAGE_BUFFER, recordBuffer_);
  gl::glBufferData(GL_SHADER_STORAGE_BUFFER, static_cast<GLsizeiptr>(records.size() * sizeof(EmitterRecord)),
                   records.data(), GL_STREAM_DRAW);
  // The slot stays -1 when there are too many emitters to count or Begin has no copy to give; the
  // simulation then runs all the same, without counting.
  int slot = -1;
  if (records.size() <= ParticleFrame::kMaxCountedEmitters) slot = counts_->Begin(records.size() * sizeof(uint32_t));
  const bool counting = slot >= 0;
  if (counting) {
    // The counts come back as a bare array in record order, so the entities are kept beside the
    // copy to match them up later.
    countedEntities_[static_cast<size_t>(slot)] = frame_.Emitters();
    countedFrame_[static_cast<size_t>(slot)] = frameCounter;
  }
  gl::glBindBufferBase(GL_SHADER_STORAGE_BUFFER, kParticleBinding, particleBuffer_);
  gl::glBindBufferBase(GL_SHADER_STORAGE_BUFFER, kRecordBinding, recordBuffer_);
  // The scratch buffer fills the counter binding when nothing is counted.
  gl::glBindBufferBase(GL_SHADER_STORAGE_BUFFER, kCounterBinding, counting ? counts_->gpuBuffer : scratch_);

  sim_->Use();
  sim_->Set("uCount", counting ? 1 : 0);
  // Rounds up to whole groups of 64: a capacity of 100 gives 163 / 64 = 2, and 64 gives 1. The
  // largest emitter sets the width for every row.
  const GLuint groupsX = (frame_.LargestCapacity() + 63) / 64;
  for (int pass = 0; pass < static_cast<int>(frame_.SimulationPasses()); ++pass) {
    sim_->Set("uPass", pass);
    // Batches of rows: more emitters than a dispatch's guaranteed y count still all run.
    for (uint64_t row = 0; row < records.size(); row += kMaxDispatchRows) {
      sim_->Set("uFirstEmitter", static_cast<int>(row));
      // 70000 records take two dispatches: 65535 rows from row 0, then 4465 from row 65535.
      const uint64_t rows = std::min<uint64_t>(kMaxDispatchRows, records.size() - row);
      gl::glDispatchCompute(groupsX, static_cast<GLuint>(rows), 1);
      // The next pass reads what this one wrote, such as the parents' deaths that sub-emitters
      // react to.
      gl::glMemoryBarrier(kStorageBarrier);
    }
  }

  const std::vector<glm::vec4>& curves = frame_.Curves();
  // A frame without curves leaves the texture and its row count as they were.
  if (!curves.empty()) {
    if (curveTexture_ == 0) {
      gl::glGenTextures(1, &curveTexture_);
      gl::glBindTexture(GL_TEXTURE_2D, curveTexture_);
      gl::glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
      gl::glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
      // Clamping keeps the linear filter from blending a curve's end into its start.
      gl::glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
      gl::glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    }
    gl::glBindTexture(GL_TEXTURE_2D, curveTexture_);
    gl::glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
    gl::glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA16F, ParticleFrame::kCurveSamples, frame_.CurveRows(), 0, GL_RGBA,
                     GL_FLOAT, curves.data());
    curveTextureRows_ = frame_.CurveRows();
  }
  // The copy is issued after the last simulation pass, so it holds the counts of all of them.
  if (counting) counts_->Copy(slot);
  Sort(cameraPosition);
}

// Fills the order buffer with one key per particle of the sort jobs, then sorts it as a whole.
// Needs the particles as simulated this frame; without jobs the order buffer is left alone.
void ParticlePass::Sort(glm::vec3 cameraPosition) {
  const std::vector<ParticleSortJob>& jobs = frame_.Jobs();
  if (jobs.empty()) return;
  const uint64_t length = frame_.OrderLength();
  const uint64_t bytes = length * sizeof(ParticleOrderEntry);
  gl::glBindBuffer(GL_SHADER_STORAGE_BUFFER, orderBuffer_);
  // The buffer only grows, so it may be longer than this frame's order; the clear and the sort
  // cover just the current length.
  if (orderBytes_ < bytes) {
    gl::glBufferData(GL_SHADER_STORAGE_BUFFER, static_cast<GLsizeiptr>(bytes), nullptr, GL_DYNAMIC_DRAW);
    orderBytes_ = bytes;
  }
  // Entries past the jobs' slots keep the largest key and sort last.
  const GLuint all = 0xFFFFFFFFu;
  // The single value is repeated over every 32-bit word, so all fields of an entry are set, not
  // only its key.
  gl::glClearBufferSubData(GL_SHADER_STORAGE_BUFFER, GL_R32UI, 0, static_cast<GLsizeiptr>(bytes), GL_RED_INTEGER,
                           GL_UNSIGNED_INT, &all);
  gl::glBindBuffer(GL_SHADER_STORAGE_BUFFER, jobBuffer_);
  gl::glBufferData(GL_SHADER_STORAGE_BUFFER, static_cast<GLsizeiptr>(jobs.size() * sizeof(ParticleSortJob)),
                   jobs.data(), GL_STREAM_DRAW);
  gl::glBindBufferBase(GL_SHADER_STORAGE_BUFFER, kJobBinding, jobBuffer_);
  gl::glBindBufferBase(GL_SHADER_STORAGE_BUFFER, kOrderBinding, orderBuffer_);
  gl::glMemoryBarrier(kStorageBarrier);

  keys_->Use();
  keys_->Set("uCameraPos", cameraPosition);
  // One row of groups per job, each wide enough for the largest emitter, rounded up as in
  // Simulate.
  gl::glDispatchCompute((frame_.LargestCapacity() + 63) / 64, static_cast<GLuint>(jobs.size()), 1);
  gl::glMemoryBarrier(kStorageBarrier);

  sort_->Use();
  // Every step works on the order left by the previous one, so the steps must run in the
  // schedule's sequence with a barrier after each.
  for (const ParticleSortStep& step : ParticleSortSchedule(length)) {
    sort_->Set("uMode", step.mode);
    sort_->Set("uK", static_cast<int>(step.k));
    sort_->Set("uJ", static_cast<int>(step.j));
    sort_->Set("uLevels", static_cast<int>(step.levels));
    gl::glDispatchCompute(ParticleSortGroups(step, length), 1, 1);
    gl::glMemoryBarrier(kStorageBarrier);
  }
}

void ParticlePass::Draw(const ParticleDrawInputs& in) {
  const std::vector<ParticleDraw>& draws = frame_.Draws();
  if (draws.empty() || particleBuffer_ == 0) return;
  Shader& shader = *draw_;
  shader.Use();
  const Camera& camera = in.camera;
  shader.Set("uViewProj", in.viewProj);
  shader.Set("uCamRight", camera.Right());
  shader.Set("uCamUp", camera.Up());
  shader.Set("uScreenSize", glm::vec2(in.internalSize));
  shader.Set("uNear", in.nearPlane);
  shader.Set("uFar", in.farPlane);
  shader.Set("uOrtho", camera.orthographic ? 1 : 0);
  shader.Set("uCameraPos", camera.position);
  shader.Set("uCameraForward", camera.Forward());
  // Soft fading needs a depth texture too; the setting alone does not turn it on.
  shader.Set("uSoft", in.soft && in.depthTexture != 0 ? 1 : 0);
  if (in.sh) gl::glUniform3fv(shader.Location("uSH"), 9, in.sh);
  shader.Set("uIBL", in.iblIntensity);
  shader.Set("uHasSun", in.hasSun ? 1 : 0);
  shader.Set("uSunDir", in.sunDirection);
  shader.Set("uSunColor", in.sunColor);
  in.clusters.Bind();
  shader.Set("uClusterDims", glm::vec3(ClusterGrid::kColumns, ClusterGrid::kRows, ClusterGrid::kSlices));
  shader.Set("uClusterNear", in.clusters.Near());
  shader.Set("uClusterScale", in.clusters.DepthScale());
  if (in.baked) {
    in.baked->SetProbeUniforms(shader, in.probes);
  } else {
    // The uniform would otherwise keep the value from an earlier draw that had probes.
    shader.Set("uHasProbes", 0);
  }
  gl::glBindBufferBase(GL_SHADER_STORAGE_BUFFER, kParticleBinding, particleBuffer_);
  gl::glBindBufferBase(GL_SHADER_STORAGE_BUFFER, kOrderBinding, orderBuffer_);
  gl::glActiveTexture(GL_TEXTURE1);
  gl::glBindTexture(GL_TEXTURE_2D, in.depthTexture);
  gl::glActiveTexture(GL_TEXTURE2);
  // Until a curve has been uploaded the 1x1 black texture stands in, and the row count is raised
  // to 1 to match it.
  gl::glBindTexture(GL_TEXTURE_2D, curveTextureRows_ > 0 ? curveTexture_ : blackTexture_);
  shader.Set("uCurveRows", std::max(curveTextureRows_, 1));

  gl::glDrawBuffer(GL_COLOR_ATTACHMENT0);
  gl::glEnable(GL_BLEND);
  // Depth writes are turned off here, but the depth test stays as the caller set it.
  gl::glDepthMask(GL_FALSE);
  gl::glDisable(GL_CULL_FACE);
  gl::glBindVertexArray(cornerVao_);
  for (const ParticleDraw& d : draws) {
    // The emitter is reached through the list made in Simulate, so it must still exist when Draw
    // runs.
    const ParticleEmitter& e = *d.emitter;
    // With alpha 0.25, a colour of 0.8 over 0.4 gives 0.2 + 0.4 = 0.6 when additive and 0.2 + 0.3
    // = 0.5 when blended.
    gl::glBlendFunc(GL_SRC_ALPHA, e.additive ? GL_ONE : GL_ONE_MINUS_SRC_ALPHA);
    const GLuint texture = ViewTexture(e.texture.get());
    shader.Set("uHasTexture", texture != 0 ? 1 : 0);
    gl::glActiveTexture(GL_TEXTURE0);
    gl::glBindTexture(GL_TEXTURE_2D, texture);
    shader.Set("uFirst", d.first);
    shader.Set("uSorted", d.sorted ? 1 : 0);
    shader.Set("uColorStart", e.colorStart);
    shader.Set("uColorEnd", e.colorEnd);
    shader.Set("uCurveRow", d.curveRow);
    // A flipbook of 0 columns or rows counts as 1, a single picture.
    shader.Set("uFlipbook", glm::vec3(static_cast<float>(std::max(e.flipbookColumns, 1)),
                                      static_cast<float>(std::max(e.flipbookRows, 1)), e.flipbookFps));
    shader.Set("uStretch", e.stretch);
    shader.Set("uSize", glm::vec2(e.sizeStart, e.sizeEnd));
    shader.Set("uBrightness", e.brightness);
    // A negative lit means automatic: blended emitters are lit and additive ones are not. 0 forces
    // lighting off and a positive value forces it on.
    shader.Set("uLit", (e.lit < 0 ? !e.additive : e.lit != 0) ? 1 : 0);
    // The four corners are drawn once per particle slot, d.count instances in all.
    gl::glDrawArraysInstanced(GL_TRIANGLE_STRIP, 0, 4, static_cast<GLsizei>(d.count));
    ++in.stats.draws;
  }
  gl::glBindVertexArray(0);
  // Depth writes must be back on, or a later depth clear would have no effect. Face culling stays
  // off.
  gl::glDepthMask(GL_TRUE);
  gl::glDisable(GL_BLEND);
  gl::glActiveTexture(GL_TEXTURE0);
}

}  // namespace qv
