/*
 * Runs a compute shader that accumulates light samples in one image and writes the picture to a
 * second one. Trace links the program on first use, sizes both images, uploads scene and lights,
 * then asks accumulation whether earlier samples are kept, capped or dropped before it dispatches.
 * Release also clears the stored size, which makes the next Trace create its images again.
 */
#include "render/PathTracer.h"

#include <algorithm>
#include <cmath>

#include <glm/geometric.hpp>
#include <glm/matrix.hpp>

#include "app/core/Log.h"
#include "render/Gl.h"
#include "render/PassTargets.h"
#include "render/GlRayScene.h"
#include "render/Shader.h"
#include "scene/Camera.h"

namespace qv {
namespace {

GLuint CreateTraceTexture(GLenum internalFormat, glm::ivec2 size) {
  return CreateLinearTexture(internalFormat, GL_RGBA, GL_FLOAT, size);
}

}  // namespace

PathTracer::PathTracer() : program_(std::make_unique<Shader>()) {}

PathTracer::~PathTracer() = default;

void PathTracer::SetMaxBounces(int bounces) { maxBounces_ = std::clamp(bounces, 1, 16); }

void PathTracer::Trace(const Scene& scene, GlRayScene& rays, const Camera& camera, glm::ivec2 size,
                       const PathTraceInputs& in) {
  // A failed link is remembered, so later frames return here without compiling or logging again.
  if (failed_) return;
  if (!linked_) {
    if (!program_->LinkCompute(source_)) {
      failed_ = true;
      Log(kLogError, "Path tracing isn't available (its shader didn't compile)");
      return;
    }
    linked_ = true;
  }
  const bool resized = size != size_;
  if (resized) {
    DeleteTexture(accumulation_);
    DeleteTexture(output_);
    accumulation_ = CreateTraceTexture(GL_RGBA32F, size);
    output_ = CreateTraceTexture(GL_RGBA16F, size);
    size_ = size;
  }
  const bool changed = rays.Upload(scene);
  // The lights are hashed from the list just uploaded: the same values as a read-back, no stall.
  const int lightCount = UploadRayLights(scene, lightBuffer_, &lights_);
  const glm::mat4 viewProj =
      camera.Projection(static_cast<float>(size.x) / static_cast<float>(std::max(size.y, 1))) * camera.View();
  // Read before Update, so the shader gets the frame value as it stood before this frame's
  // decision.
  const int seedFrame = accumulation.Frame();
  bool reset = false, capped = false;
  accumulation.Update(resized, changed, rays.InstanceCount(), viewProj, lights_, in.toSun, in.sunColor, in.skyIntensity,
                      in.iblIntensity, maxBounces_, reset, capped);

  program_->Use();
  rays.Bind(*program_);
  gl::glBindBufferBase(GL_SHADER_STORAGE_BUFFER, 0, lightBuffer_);
  gl::glBindImageTexture(0, accumulation_, 0, GL_FALSE, 0, GL_READ_WRITE, GL_RGBA32F);
  gl::glBindImageTexture(1, output_, 0, GL_FALSE, 0, GL_WRITE_ONLY, GL_RGBA16F);
  gl::glActiveTexture(GL_TEXTURE6);
  gl::glBindTexture(GL_TEXTURE_2D, in.environment);
  gl::glActiveTexture(GL_TEXTURE0);
  const float sunLength = glm::length(in.toSun);
  program_->Set("uInvViewProj", glm::inverse(viewProj));
  program_->Set("uCamPos", camera.position);
  program_->Set("uFrame", seedFrame);
  program_->Set("uReset", reset ? 1 : 0);
  // A capped frame that isn't also reset gets the history limit; 1e9 is in effect no limit.
  program_->Set("uHistoryCap", capped && !reset ? static_cast<float>(PathAccumulation::kHistoryCap) : 1e9f);
  program_->Set("uLightCount", lightCount);
  // Normalising a zero-length direction would divide by zero, so straight up is used for it.
  program_->Set("uToSun", sunLength > 0.0f ? in.toSun / sunLength : glm::vec3(0.0f, 1.0f, 0.0f));
  program_->Set("uSunColor", in.sunColor);
  // sunAngle is a diameter, so half of it is used, at least 0.0047 radians: 0.02 gives cos(0.01),
  // 0 gives cos(0.0047).
  program_->Set("uSunCosAngle", std::cos(std::max(0.0047f, in.sunAngle / 2.0f)));
  program_->Set("uSkyIntensity", in.skyIntensity);
  program_->Set("uIBL", in.iblIntensity);
  program_->Set("uMaxBounces", maxBounces_);
  program_->Set("uSize", glm::vec2(size));
  // Rounds up to whole groups of 8 pixels so the edges are covered: a width of 1921 gives 241
  // groups.
  gl::glDispatchCompute(static_cast<GLuint>((size.x + 7) / 8), static_cast<GLuint>((size.y + 7) / 8), 1);
  // Makes the image writes visible to later texture reads and to the next trace's image access.
  gl::glMemoryBarrier(GL_TEXTURE_FETCH_BARRIER_BIT | GL_SHADER_IMAGE_ACCESS_BARRIER_BIT);
}

void PathTracer::Release() {
  DeleteTexture(accumulation_);
  DeleteTexture(output_);
  if (lightBuffer_ != 0) gl::glDeleteBuffers(1, &lightBuffer_);
  lightBuffer_ = 0;
  size_ = glm::ivec2(0);
  accumulation.ResetSamples();
}

}  // namespace qv
