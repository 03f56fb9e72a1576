#include "vk/passes/Passes.h"

#include <future>

#include "vk/VkRenderer.h"

namespace qv::vk {

bool Passes::InitSceneInputs(VkRenderer& renderer) {
  return shadow.Init(renderer) && environment.Init(renderer) && particles.Init(renderer) &&
         lightClusters.Init(renderer);
}

void Passes::StartPipelines(VkRenderer& renderer) {
  // The mesh shaders' pipelines are the slowest to make: a software device translates and
  // optimises each big shader on the calling thread, about a third of a second apiece. These
  // passes make nothing but pipelines and buffers of their own, which Vulkan allows on several
  // threads at once, so they are set up beside the scene inputs and the frame records.
  opaqueMade_ = std::async(std::launch::async, [&] { return opaque.Init(renderer); });
  transparentMade_ = std::async(std::launch::async, [&] { return transparent.Init(renderer); });
  othersMade_ = std::async(std::launch::async, [&] {
    shadingRates.Init(renderer);
    return sky.Init(renderer) && virtualGeometry.Init(renderer) && depthPrepass.Init(renderer) &&
           ambientOcclusion.Init(renderer) && reflection.Init(renderer) && fog.Init(renderer) && taa.Init(renderer) &&
           motionBlur.Init(renderer) && depthOfField.Init(renderer) && exposure.Init(renderer) &&
           bloom.Init(renderer) && tonemap.Init(renderer);
  });
}

bool Passes::WaitForPipelines() {
  bool made = true;
  // Every one is joined, also after a failure.
  for (std::future<bool>* started : {&opaqueMade_, &transparentMade_, &othersMade_}) {
    if (!started->valid() || !started->get()) made = false;
  }
  return made;
}

bool Passes::Init(VkRenderer& renderer) {
  if (!WaitForPipelines()) return false;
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
