#include "vk/passes/Passes.h"

#include <chrono>
#include <future>
#include <vector>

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
  // threads at once, so they are set up beside the scene inputs and the frame records. The mesh
  // pipelines for the lit set of scene targets wait until a frame first asks for them
  // (`SceneSetReady`): a run with reflections on and no mirror in view never needs them.
  opaqueMade_ = std::async(std::launch::async, [&] { return opaque.Init(renderer, kAllSceneTargets); });
  transparentMade_ = std::async(std::launch::async, [&] { return transparent.Init(renderer, kAllSceneTargets); });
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

void Passes::StartLitSet(VkRenderer& renderer) {
  if (litSetAsked_) return;
  litSetAsked_ = true;
  litSetMade_.push_back(std::async(std::launch::async, [&] { return opaque.Init(renderer, kLitSceneTargets); }));
  litSetMade_.push_back(std::async(std::launch::async, [&] { return transparent.Init(renderer, kLitSceneTargets); }));
}

bool Passes::SceneSetReady(VkRenderer& renderer, SceneTargetSet set, bool wait) {
  if (set == kAllSceneTargets) return true;
  StartLitSet(renderer);
  if (!litSetMade_.empty()) {
    for (const std::future<bool>& made : litSetMade_) {
      if (!wait && made.wait_for(std::chrono::seconds(0)) != std::future_status::ready) return false;
    }
    litSetReady_ = true;
    for (std::future<bool>& made : litSetMade_) litSetReady_ = made.get() && litSetReady_;
    litSetMade_.clear();
  }
  return litSetReady_;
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
  // Their threads finish before the pipelines they make are destroyed.
  for (std::future<bool>& made : litSetMade_) made.wait();
  litSetMade_.clear();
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
