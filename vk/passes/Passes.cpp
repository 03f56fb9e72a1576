#include "vk/passes/Passes.h"

#include <future>

#include "vk/VkRenderer.h"

namespace qv::vk {

bool Passes::InitSceneInputs(VkRenderer& renderer) {
  return shadow.Init(renderer) && environment.Init(renderer) && particles.Init(renderer) &&
         lightClusters.Init(renderer);
}

void Passes::StartMeshPipelines(VkRenderer& renderer) {
  // The mesh shaders' pipelines are the slowest to make: a software device translates and
  // optimises each big shader on the calling thread, about a third of a second apiece. The
  // opaque and transparent passes make nothing but pipelines, which Vulkan allows on several
  // threads at once, so theirs are made beside the rest of the set-up.
  opaqueMade_ = std::async(std::launch::async, [&] { return opaque.Init(renderer); });
  transparentMade_ = std::async(std::launch::async, [&] { return transparent.Init(renderer); });
}

bool Passes::WaitForMeshPipelines() {
  // Both are joined, also after a failure.
  const bool opaqueReady = opaqueMade_.valid() && opaqueMade_.get();
  const bool transparentReady = transparentMade_.valid() && transparentMade_.get();
  return opaqueReady && transparentReady;
}

bool Passes::Init(VkRenderer& renderer) {
  shadingRates.Init(renderer);
  const bool others = sky.Init(renderer) && virtualGeometry.Init(renderer) && depthPrepass.Init(renderer) &&
                      ambientOcclusion.Init(renderer) && reflection.Init(renderer) && fog.Init(renderer) &&
                      taa.Init(renderer) && motionBlur.Init(renderer) && depthOfField.Init(renderer) &&
                      exposure.Init(renderer) && bloom.Init(renderer) && tonemap.Init(renderer);
  const bool meshPipelines = WaitForMeshPipelines();
  if (!others || !meshPipelines) return false;
  rayTracing.Init(renderer);
  pathTrace.Init(renderer, rayTracing);
  giProbes.Init(renderer, rayTracing);
  return true;
}

void Passes::StartLevel() {
  environment.StartLevel();
  shadow.StartLevel();
  virtualGeometry.StartLevel();
  taa.Invalidate();
  exposure.Restart();
  particles.StartLevel();
  rayTracing.Reset();
  giProbes.Reset();
}

void Passes::Resize(VkRenderer& renderer, VkExtent2D output, VkExtent2D render) {
  ambientOcclusion.Resize(renderer, output, render);
  reflection.Resize(renderer, output, render);
  fog.Resize(renderer, output, render);
  taa.Resize(renderer, output, render);
  motionBlur.Resize(renderer, output, render);
  depthOfField.Resize(renderer, output, render);
  exposure.Resize(renderer, output, render);
  bloom.Resize(renderer, output, render);
}

void Passes::Shutdown(Context& ctx) {
  giProbes.Shutdown(ctx);
  pathTrace.Shutdown(ctx);
  rayTracing.Shutdown(ctx);
  shadow.Shutdown(ctx);
  particles.Shutdown(ctx);
  environment.Shutdown(ctx);
  depthPrepass.Shutdown(ctx);
  opaque.Shutdown(ctx);
  transparent.Shutdown(ctx);
  ambientOcclusion.Shutdown(ctx);
  reflection.Shutdown(ctx);
  fog.Shutdown(ctx);
  taa.Shutdown(ctx);
  motionBlur.Shutdown(ctx);
  depthOfField.Shutdown(ctx);
  exposure.Shutdown(ctx);
  bloom.Shutdown(ctx);
  tonemap.Shutdown(ctx);
  shadingRates.Shutdown(ctx);
  sky.Shutdown(ctx);
  virtualGeometry.Shutdown(ctx);
  lightClusters.Shutdown(ctx);
}

}  // namespace qv::vk
