#pragma once
// The OpenGL side of the ray scene (render/core/RayScene.h): its lists in seven storage buffers
// (whole or tail uploads), the texture array resampled by "tex_to_layer.comp", the bindings of
// raytrace.glsl, and the ray light list. Main thread, context current.
//
//   if (rayScene.Upload(scene)) { /* the picture changed */ }
//   rayScene.Bind(program);
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "render/core/RayScene.h"

namespace qv {

class Shader;

class GlRayScene : public RayScene {
 public:
  GlRayScene();
  ~GlRayScene();

  /// Build, then the GPU side (buffers, texture array). Returns Build's result.
  bool Upload(const Scene& scene);
  /// Rebuilds the texture array from the texture list ("tex_to_layer.comp").
  void UploadTextures();
  /// Binds the seven buffers to storage bindings 1 to 7, the texture array to unit 10, and sets
  /// "uRtInstanceCount". Binding 0 is left to the caller (lights).
  void Bind(Shader& program) const;
  /// Releases the buffers and the texture array and empties every list, map and counter; the
  /// resample program stays.
  void Clear();

  uint32_t TextureArray() const { return textureArray_; }
  int TextureArrayLayers() const { return textureArrayLayers_; }
  /// The node and triangle room of the GPU buffers.
  size_t NodeCapacity() const { return nodeCapacity_; }
  size_t TriangleCapacity() const { return triCapacity_; }

 private:
  void ReleaseGpu();

  uint32_t uploadedCount_ = 0;
  size_t nodeCapacity_ = 0;
  size_t triCapacity_ = 0;
  uint32_t uploadedVersion_ = 0;
  // Storage bindings 1 to 7: top-level nodes, top-level indices, instances, mesh nodes,
  // triangles, attributes, materials.
  uint32_t buffers_[7] = {};
  uint32_t textureArray_ = 0;
  int textureArrayLayers_ = 0;
  std::unique_ptr<Shader> resample_;  // made on first use
  bool resampleLinked_ = false;
  bool layerLimitRead_ = false;
};

/// CollectLights into a dynamic storage buffer (made when its name is 0): max(1, n) records, one
/// zero record when there are none. Returns n; `lights`, when given, receives the records.
int UploadRayLights(const Scene& scene, uint32_t& buffer, std::vector<GpuLight>* lights = nullptr);

}  // namespace qv
