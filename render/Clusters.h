#pragma once
// Clustered local lights on the GPU: uploads a frame's light list and builds, with
// "cluster_build.comp", the per-cluster light lists of one view (render/frame/ClusterGrid.h has
// the grid and its formulas). The lit passes then read the lights, the cluster ranges and the
// light indices at storage bindings 0, 1 and 2, and "uClusterNear" / "uClusterScale" from here.
//
// The cluster and index buffers have fixed sizes and are made once; only the lights and their
// spheres are uploaded per build. Main thread, GL context current.
#include <cstdint>
#include <memory>
#include <vector>

#include <glm/mat4x4.hpp>
#include <glm/vec2.hpp>
#include <glm/vec4.hpp>

#include "render/frame/GpuLight.h"

namespace qv {

class Shader;

class LightClusters {
 public:
  static constexpr uint32_t kLightBinding = 0, kClusterBinding = 1, kIndexBinding = 2, kSphereBinding = 10;

  LightClusters();
  ~LightClusters();
  LightClusters(const LightClusters&) = delete;
  LightClusters& operator=(const LightClusters&) = delete;

  /// Links the build program; false when it fails (logged by the shader library).
  bool Compile();
  /// Uploads the lights and builds the clusters for one view: `view` the camera's view matrix,
  /// `tanHalf` a perspective view's half extents at distance 1, `orthoHalf` an orthographic
  /// view's (the other zero), near and far its depth range (near at least 0.05, far at least
  /// twice near are used). An empty list uploads one zero light and lists nothing.
  void Build(const std::vector<GpuLight>& lights, const glm::mat4& view, glm::vec2 tanHalf, glm::vec2 orthoHalf,
             float nearPlane, float farPlane);
  /// Binds the lights, the cluster ranges and the indices at storage bindings 0, 1 and 2.
  void Bind() const;
  /// Deletes the buffers and the program; the context must be current. Safe to call twice.
  void Release();

  /// The values of the last build.
  float Near() const { return near_; }
  float Far() const { return far_; }
  float DepthScale() const { return depthScale_; }
  uint32_t ClusterBuffer() const { return clusterBuffer_; }
  uint32_t IndexBuffer() const { return indexBuffer_; }

 private:
  float near_ = 0.1f, far_ = 300.0f, depthScale_ = 0.0f;
  uint32_t lightBuffer_ = 0, clusterBuffer_ = 0, indexBuffer_ = 0, sphereBuffer_ = 0;
  std::unique_ptr<Shader> program_;
  std::vector<glm::vec4> spheres_;
  std::vector<GpuLight> upload_;
};

}  // namespace qv
