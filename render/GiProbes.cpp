/*
 * Keeps a grid of light probes current by refreshing one slice of it per frame on the GPU. Update
 * links the programs on first use, fits the grid to the ray scene's root box, traces the slice
 * into rayBuffer_, relocates probes from those rays, then blends them into the two atlases. The
 * steps share firstProbe_, probesPerFrame_ and one ray rotation, so these must not change until
 * the last dispatch. Only then does the slice move on.
 */
#include "render/GiProbes.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include <glm/geometric.hpp>
#include <glm/gtc/quaternion.hpp>
#include <glm/mat4x4.hpp>

#include "app/core/Log.h"
#include "render/Gl.h"
#include "render/GpuReadback.h"
#include "render/PassTargets.h"
#include "render/Shader.h"
#include "render/GlRayScene.h"

namespace qv {
namespace {

// RG16F takes RG data, the others RGBA.
GLuint CreateProbeTexture(GLenum internalFormat, GLenum type, glm::ivec2 size) {
  return CreateLinearTexture(internalFormat, internalFormat == GL_RG16F ? GL_RG : GL_RGBA, type, size);
}

void ClearTexture(GLuint texture, glm::vec4 value) { gl::glClearTexImage(texture, 0, GL_RGBA, GL_FLOAT, &value.x); }

// Zeroing the name lets Allocate and Release run repeatedly and in either order without deleting a
// buffer twice.
void DeleteBuffer(uint32_t& buffer) {
  if (buffer != 0) gl::glDeleteBuffers(1, &buffer);
  buffer = 0;
}

glm::mat4 RotationUniform(const glm::mat3& r) { return glm::mat4(r); }

}  // namespace

GiProbes::GiProbes()
    : trace_(std::make_unique<Shader>()),
      irradianceBlend_(std::make_unique<Shader>()),
      distanceBlend_(std::make_unique<Shader>()),
      relocate_(std::make_unique<Shader>()),
      counts_(std::make_unique<GpuReadback>()) {}

// Defined here because the header only forward-declares Shader and GpuReadback, and unique_ptr
// needs the complete types to destroy them.
GiProbes::~GiProbes() = default;

void GiProbes::Allocate(glm::vec3 min, glm::vec3 max) {
  DeleteTexture(irradiance_);
  DeleteTexture(distance_);
  DeleteTexture(offsets_);
  DeleteBuffer(rayBuffer_);
  DeleteBuffer(dummyCounts_);
  counts_->ClearFences();
  // The counts described the old grid, so they restart with the new one.
  moved_ = off_ = 0;
  fittedMin_ = min;
  fittedMax_ = max;
  layout_ = GiProbeLayout::Fit(min, max, spacingSetting_, probeBudget_);

  irradiance_ = CreateProbeTexture(GL_RGBA16F, GL_HALF_FLOAT, layout_.irradianceSize);
  ClearTexture(irradiance_, glm::vec4(0.0f));
  distance_ = CreateProbeTexture(GL_RG16F, GL_HALF_FLOAT, layout_.distanceSize);
  ClearTexture(distance_, glm::vec4(10000.0f, 1e8f, 0.0f, 0.0f));
  // Rounds up so a partly filled last row still fits: 100 probes in 32 columns need (100 + 31) /
  // 32 = 4 rows.
  const int rows = (layout_.total + layout_.columns - 1) / layout_.columns;
  offsets_ = CreateProbeTexture(GL_RGBA32F, GL_FLOAT, {layout_.columns, rows});
  ClearTexture(offsets_, glm::vec4(0.0f));

  const int perFrameBudget = rayBudget_ / kRaysPerProbe;
  // At least one probe, so the sweep always advances, and at most the whole grid, so no probe is
  // visited twice in a frame. At 128 rays per probe the default budget of 196608 gives 1536
  // probes.
  probesPerFrame_ = perFrameBudget <= 0 ? 1 : layout_.total < perFrameBudget ? layout_.total : perFrameBudget;
  gl::glGenBuffers(1, &rayBuffer_);
  gl::glBindBuffer(GL_SHADER_STORAGE_BUFFER, rayBuffer_);
  // Room for one slice only, four floats per ray: 1536 probes x 128 rays x 16 bytes is 3145728
  // bytes. Each frame's trace reuses it.
  gl::glBufferData(
      GL_SHADER_STORAGE_BUFFER,
      static_cast<GLsizeiptr>(probesPerFrame_) * kRaysPerProbe * static_cast<GLsizeiptr>(sizeof(float) * 4), nullptr,
      GL_DYNAMIC_COPY);
  gl::glBindBuffer(GL_SHADER_STORAGE_BUFFER, 0);

  firstProbe_ = 0;
  sweeps_ = 0;
  Log(kLogInfo, "GI: %d x %d x %d probes, %.1f m apart, %d updated a frame", layout_.counts.x, layout_.counts.y,
      layout_.counts.z, static_cast<double>(layout_.spacing.x), probesPerFrame_);
}

void GiProbes::SetSamplingUniforms(Shader& program, bool on) const {
  // Without a layout there are no textures to bind, so a caller may pass `on` before the first
  // Update or after Release.
  if (!on || layout_.total == 0) {
    program.Set("uDdgi", 0);
    return;
  }
  program.Set("uDdgi", 1);
  program.Set("uDdgiOrigin", layout_.origin);
  program.Set("uDdgiSpacing", layout_.spacing);
  program.Set("uDdgiCounts", layout_.counts);
  program.Set("uDdgiColumns", layout_.columns);
  program.Set("uDdgiIrrSize", glm::vec2(layout_.irradianceSize));
  program.Set("uDdgiDistSize", glm::vec2(layout_.distanceSize));
  BindTexture2D(9, irradiance_);
  BindTexture2D(15, distance_);
  BindTexture2D(16, offsets_);
  gl::glActiveTexture(GL_TEXTURE0);
}

// Runs one blend program over the current slice, one work group per probe. The rotation must be
// the one the trace used, or the rays in the buffer would be matched with the wrong directions.
void GiProbes::Dispatch(Shader& program, uint32_t atlas, uint32_t format, const glm::mat3& rotation, float hysteresis) {
  program.Use();
  SetSamplingUniforms(program, true);
  gl::glBindImageTexture(0, atlas, 0, GL_FALSE, 0, GL_READ_WRITE, format);
  gl::glBindBufferBase(GL_SHADER_STORAGE_BUFFER, 8, rayBuffer_);
  program.Set("uRaysPerProbe", kRaysPerProbe);
  program.Set("uFirstProbe", firstProbe_);
  program.Set("uProbeCount", layout_.total);
  program.Set("uRayRotation", RotationUniform(rotation));
  program.Set("uHysteresis", hysteresis);
  // One and a half cell diagonals: a 2 m spacing on each axis gives 1.5 x 3.46 = 5.2 m.
  program.Set("uMaxDistance", 1.5f * glm::length(layout_.spacing));
  gl::glDispatchCompute(static_cast<GLuint>(probesPerFrame_), 1, 1);
}

void GiProbes::ReplaceSourceForTests(std::string_view name, std::string with) {
  for (std::string& source : sources_) {
    if (source == name) source = std::move(with);
  }
}

void GiProbes::Update(GlRayScene& rays, const GiLightInputs& in) {
  if (failed_) return;
  if (!linked_) {
    if (!trace_->LinkCompute(sources_[0]) || !irradianceBlend_->LinkCompute(sources_[1]) ||
        !distanceBlend_->LinkCompute(sources_[2]) || !relocate_->LinkCompute(sources_[3])) {
      // A failure is final: each later Update returns at once, and Release does not clear the
      // flag.
      failed_ = true;
      Log(kLogError, "Global illumination isn't available (its shaders didn't compile)");
      return;
    }
    linked_ = true;
  }
  if (rays.InstanceCount() == 0) return;

  const BvhNode& root = rays.TopNodes()[0];
  const glm::vec3 boxMin = root.bmin - glm::vec3(0.5f), boxMax = root.bmax + glm::vec3(0.5f);
  // Both boxes compared include the half-metre padding. A corner must shift by more than 2 m on
  // some axis to refit: 1.5 m keeps the grid, 2.5 m restarts it. Without this slack, an object
  // moving at the level's edge would reset the probes again and again.
  const bool moved = glm::any(glm::greaterThan(glm::abs(boxMin - fittedMin_), glm::vec3(2.0f))) ||
                     glm::any(glm::greaterThan(glm::abs(boxMax - fittedMax_), glm::vec3(2.0f)));
  if (layout_.total == 0 || moved) Allocate(boxMin, boxMax);

  const glm::mat3 rotation = GiRayRotation(frame_);
  // Allocate and Release zero sweeps_, so a new grid goes through the eight sweeps without
  // hysteresis again.
  const float hysteresis = sweeps_ < 8 ? 0.0f : 0.97f;

  // Trace this frame's slice.
  trace_->Use();
  rays.Bind(*trace_);
  SetSamplingUniforms(*trace_, true);
  gl::glBindBufferBase(GL_SHADER_STORAGE_BUFFER, 0, in.lightBuffer);
  gl::glBindBufferBase(GL_SHADER_STORAGE_BUFFER, 8, rayBuffer_);
  gl::glActiveTexture(GL_TEXTURE6);
  gl::glBindTexture(GL_TEXTURE_2D, in.environment);
  gl::glActiveTexture(GL_TEXTURE0);
  const float sunLength = glm::length(in.toSun);
  trace_->Set("uLightCount", in.lightCount);
  // A zero vector would divide to NaN, so straight up stands in for it.
  trace_->Set("uToSun", sunLength > 0.0f ? in.toSun / sunLength : glm::vec3(0.0f, 1.0f, 0.0f));
  trace_->Set("uSunColor", in.sunColor);
  // The floor on the half angle keeps the cone open for a sunAngle of 0: cos(0.0047) is about
  // 0.99999, not 1.
  trace_->Set("uSunCosAngle", std::cos(std::max(0.0047f, in.sunAngle / 2.0f)));
  trace_->Set("uIBL", in.iblIntensity);
  trace_->Set("uRaysPerProbe", kRaysPerProbe);
  trace_->Set("uFirstProbe", firstProbe_);
  trace_->Set("uProbeCount", layout_.total);
  trace_->Set("uRayRotation", RotationUniform(rotation));
  trace_->Set("uFrame", static_cast<int>(frame_));
  // Groups along x cover a probe's rays in steps of 32, rounded up, so 128 rays take 4; y has one
  // row per probe in the slice.
  gl::glDispatchCompute((kRaysPerProbe + 31) / 32, static_cast<GLuint>(probesPerFrame_), 1);
  // Relocation and both blends read the ray buffer, so the trace's writes must be visible first.
  gl::glMemoryBarrier(GL_SHADER_STORAGE_BARRIER_BIT);

  // The counts of earlier frames, whichever have arrived (never waited for).
  for (GpuReadback::ReadbackCopy& copy : counts_->copies) {
    if (!copy.fence) continue;
    // The zero timeout only polls. A pending copy is left for a later frame, and moved_ and off_
    // keep their previous values meanwhile.
    if (gl::glClientWaitSync(copy.fence, 0, 0) == GL_TIMEOUT_EXPIRED) continue;
    const auto* values = static_cast<const uint32_t*>(copy.mapped);
    moved_ = static_cast<int>(values[0]);
    off_ = static_cast<int>(values[1]);
    gl::glDeleteSync(copy.fence);
    copy.fence = nullptr;
  }

  // Relocate, counting into a free read-back copy, or into the dummy when none is free.
  const int slot = counts_->Begin(8);
  GLuint countsBuffer = counts_->gpuBuffer;
  // The dispatch still needs a buffer at binding 1, so this frame's two 32-bit counts go to the
  // dummy and are never read back.
  if (slot < 0) {
    if (dummyCounts_ == 0) {
      gl::glGenBuffers(1, &dummyCounts_);
      gl::glBindBuffer(GL_SHADER_STORAGE_BUFFER, dummyCounts_);
      gl::glBufferData(GL_SHADER_STORAGE_BUFFER, 8, nullptr, GL_DYNAMIC_COPY);
    }
    countsBuffer = dummyCounts_;
  }
  relocate_->Use();
  SetSamplingUniforms(*relocate_, true);
  gl::glBindImageTexture(0, offsets_, 0, GL_FALSE, 0, GL_READ_WRITE, GL_RGBA32F);
  gl::glBindBufferBase(GL_SHADER_STORAGE_BUFFER, 8, rayBuffer_);
  gl::glBindBufferBase(GL_SHADER_STORAGE_BUFFER, 1, countsBuffer);
  relocate_->Set("uRaysPerProbe", kRaysPerProbe);
  relocate_->Set("uFirstProbe", firstProbe_);
  relocate_->Set("uProbeCount", layout_.total);
  relocate_->Set("uProbesPerFrame", probesPerFrame_);
  relocate_->Set("uRayRotation", RotationUniform(rotation));
  relocate_->Set("uRelocate", relocation_ ? 1 : 0);
  // Unlike the trace, this covers the whole grid, not just the slice: 1000 probes make (1000 + 63)
  // / 64 = 16 groups.
  gl::glDispatchCompute(static_cast<GLuint>((layout_.total + 63) / 64), 1, 1);
  if (slot >= 0) counts_->Copy(slot);
  // The blends sample offsets_ as a texture, which relocation has just written as an image.
  gl::glMemoryBarrier(GL_TEXTURE_FETCH_BARRIER_BIT | GL_SHADER_IMAGE_ACCESS_BARRIER_BIT);

  // Blend the rays into both atlases.
  Dispatch(*irradianceBlend_, irradiance_, GL_RGBA16F, rotation, hysteresis);
  Dispatch(*distanceBlend_, distance_, GL_RG16F, rotation, hysteresis);
  // Later passes, and the next frame's trace, sample the atlases written here.
  gl::glMemoryBarrier(GL_TEXTURE_FETCH_BARRIER_BIT | GL_SHADER_IMAGE_ACCESS_BARRIER_BIT);
  gl::glBindBuffer(GL_SHADER_STORAGE_BUFFER, 0);

  firstProbe_ = (firstProbe_ + probesPerFrame_) % layout_.total;
  // After the modulo, the start is below probesPerFrame_ just when the slice reached the grid's
  // end. With 2000 probes and 1536 a frame it goes 0, 1536, 1072, and the second step counts a
  // sweep.
  if (firstProbe_ < probesPerFrame_ || probesPerFrame_ == layout_.total) ++sweeps_;
  ++frame_;
}

void GiProbes::Release() {
  DeleteTexture(irradiance_);
  DeleteTexture(distance_);
  DeleteTexture(offsets_);
  DeleteBuffer(rayBuffer_);
  DeleteBuffer(dummyCounts_);
  counts_->Destroy();
  // With the layout forgotten, SetSamplingUniforms reports the probes as off and the next Update
  // that has instances allocates afresh. The linked programs stay, so nothing is compiled again.
  layout_ = GiProbeLayout{};
  moved_ = off_ = 0;
  probesPerFrame_ = 0;
  firstProbe_ = 0;
  sweeps_ = 0;
}

}  // namespace qv
