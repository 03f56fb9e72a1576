#pragma once
// The path tracer ("pathtrace.comp"): one sample per pixel added to an RGBA32F accumulation
// while nothing changes, the averaged RGBA16F picture handed to the post chain in place of the
// rasterised frame.
//
// Reads: the ray-tracing set (the ray scene, its lights and textures, the environment map).
// Writes: the accumulation image, the output image (SHADER_READ_ONLY_OPTIMAL after a trace).
// Owns the path-tracing pipeline, both images at the output size and the accumulation record.
#include <vector>

#include "render/core/PathAccumulation.h"
#include "render/frame/GpuLight.h"
#include "vk/Context.h"

namespace qv {
class Scene;
class VkRenderer;
struct Camera;
}  // namespace qv

namespace qv::vk {

class RayTracingScene;
struct RtInputs;

class PathTracePass {
 public:
  /// Nothing yet: the pipeline is made by the first Record (few runs path-trace, and it is the
  /// slowest to make). When that fails, an error line says so once and path tracing stays off.
  bool Init(VkRenderer& renderer, RayTracingScene& rays);
  /// One path-traced sample per pixel into the accumulation; the averaged picture in
  /// SHADER_READ_ONLY_OPTIMAL, valid until the next call, or null (unavailable, no set).
  const Image* Record(VkRenderer& renderer, RayTracingScene& rays, VkCommandBuffer cmd, const Scene& scene,
                      const Camera& camera, VkExtent2D size, const RtInputs& in);
  void Shutdown(Context& ctx);

  VkPipeline Pipeline() const { return pipeline_; }
  const Image& AccumulationImage() const { return accumImage_; }
  const Image& OutputImage() const { return output_; }
  const PathAccumulation& Accumulation() const { return accumulation_; }

 private:
  VkPipeline pipeline_ = VK_NULL_HANDLE;
  bool pipelineTried_ = false;
  Image accumImage_, output_;
  bool freshImages_ = false;
  PathAccumulation accumulation_;
  std::vector<GpuLight> lights_;
};

}  // namespace qv::vk
