/*
 * Turns a light list into per-cluster light lists with one compute dispatch. Build makes the
 * buffers on first use, uploads the lights as given plus a view-space sphere for each, and runs
 * the program; Bind then attaches the results for the passes that read them. Compile has to link
 * the program before the first Build, and again after Release, which swaps in an unlinked one.
 */
#include "render/Clusters.h"

#include "render/Gl.h"
#include "render/Shader.h"
#include "render/frame/ClusterGrid.h"

namespace qv {

LightClusters::LightClusters() : program_(std::make_unique<Shader>()) {}
LightClusters::~LightClusters() = default;

bool LightClusters::Compile() { return program_->LinkCompute("cluster_build.comp"); }

void LightClusters::Build(const std::vector<GpuLight>& lights, const glm::mat4& view, glm::vec2 tanHalf,
                          glm::vec2 orthoHalf, float nearPlane, float farPlane) {
  // One handle stands for all four: they are generated together here and zeroed together in
  // Release.
  if (!clusterBuffer_) {
    GLuint buffers[4];
    gl::glGenBuffers(4, buffers);
    lightBuffer_ = buffers[0];
    clusterBuffer_ = buffers[1];
    indexBuffer_ = buffers[2];
    sphereBuffer_ = buffers[3];
    gl::glBindBuffer(GL_SHADER_STORAGE_BUFFER, clusterBuffer_);
    gl::glBufferData(GL_SHADER_STORAGE_BUFFER, ClusterGrid::kClusters * 8, nullptr, GL_DYNAMIC_DRAW);
    gl::glBindBuffer(GL_SHADER_STORAGE_BUFFER, indexBuffer_);
    // The cast comes first so that the whole product is taken in the pointer-sized type.
    gl::glBufferData(GL_SHADER_STORAGE_BUFFER,
                     static_cast<GLsizeiptr>(ClusterGrid::kClusters) * ClusterGrid::kMaxLightsPerCluster * 4, nullptr,
                     GL_DYNAMIC_DRAW);
  }
  const ClusterDepths depths = MakeClusterDepths(nearPlane, farPlane);
  near_ = depths.nearPlane;
  far_ = depths.farPlane;
  depthScale_ = depths.scale;

  // Never an empty buffer: one zero light stands in for none.
  upload_ = lights;
  if (upload_.empty()) upload_.emplace_back();
  spheres_.clear();
  for (const GpuLight& light : lights) {
    // The w of 1 applies the view's translation to the position. The range is carried over
    // unscaled, which holds for a view of rotation and translation only.
    spheres_.push_back(glm::vec4(glm::vec3(view * glm::vec4(glm::vec3(light.posRange), 1.0f)), light.posRange.w));
  }
  if (spheres_.empty()) spheres_.emplace_back(0.0f);
  gl::glBindBuffer(GL_SHADER_STORAGE_BUFFER, lightBuffer_);
  gl::glBufferData(GL_SHADER_STORAGE_BUFFER, static_cast<GLsizeiptr>(upload_.size() * sizeof(GpuLight)), upload_.data(),
                   GL_STREAM_DRAW);
  gl::glBindBuffer(GL_SHADER_STORAGE_BUFFER, sphereBuffer_);
  gl::glBufferData(GL_SHADER_STORAGE_BUFFER, static_cast<GLsizeiptr>(spheres_.size() * sizeof(glm::vec4)),
                   spheres_.data(), GL_STREAM_DRAW);

  Shader& program = *program_;
  program.Use();
  program.Set("uLightCount", static_cast<int>(lights.size()));
  program.Set("uDims", glm::vec3(ClusterGrid::kColumns, ClusterGrid::kRows, ClusterGrid::kSlices));
  program.Set("uNear", near_);
  program.Set("uFar", far_);
  program.Set("uTan", tanHalf);
  program.Set("uOrthoHalf", orthoHalf);
  program.Set("uMax", static_cast<int>(ClusterGrid::kMaxLightsPerCluster));
  gl::glBindBufferBase(GL_SHADER_STORAGE_BUFFER, kClusterBinding, clusterBuffer_);
  gl::glBindBufferBase(GL_SHADER_STORAGE_BUFFER, kIndexBinding, indexBuffer_);
  gl::glBindBufferBase(GL_SHADER_STORAGE_BUFFER, kSphereBinding, sphereBuffer_);
  gl::glDispatchCompute(ClusterGrid::kGroups, 1, 1);
  // Without the barrier, later shaders could read the cluster and index buffers before the
  // dispatch's writes are visible.
  gl::glMemoryBarrier(GL_SHADER_STORAGE_BARRIER_BIT);
}

void LightClusters::Bind() const {
  gl::glBindBufferBase(GL_SHADER_STORAGE_BUFFER, kLightBinding, lightBuffer_);
  gl::glBindBufferBase(GL_SHADER_STORAGE_BUFFER, kClusterBinding, clusterBuffer_);
  gl::glBindBufferBase(GL_SHADER_STORAGE_BUFFER, kIndexBinding, indexBuffer_);
}

void LightClusters::Release() {
  for (uint32_t* buffer : {&lightBuffer_, &clusterBuffer_, &indexBuffer_, &sphereBuffer_}) {
    // Zeroing each handle lets a second call skip it and makes the next Build create the buffers
    // anew.
    if (*buffer) gl::glDeleteBuffers(1, buffer);
    *buffer = 0;
  }
  program_ = std::make_unique<Shader>();
}

}  // namespace qv
