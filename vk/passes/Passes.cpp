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

bool Passes::Init(VkRenderer& renderer) {
  // The mesh shaders' pipelines are the slowest to make: a software device translates and
  // optimises each big shader on the calling thread, about a sixth of a second apiece. The
  // opaque and transparent passes make nothing but pipelines, which Vulkan allows on several
  // threads at once, so theirs are made beside the other passes' set-up: the full set's, joined
  // below; then the lit set's, while the level loads, until a frame asks for them
  // (`SceneSetReady`). Made beside the full set's, they held the renderer's start-up back.
  std::vector<std::future<bool>> meshPipelines;
  meshPipelines.push_back(std::async(std::launch::async, [&] { return opaque.Init(renderer, kAllSceneTargets); }));
  meshPipelines.push_back(std::async(std::launch::async, [&] { return transparent.Init(renderer, kAllSceneTargets); }));
  shadingRates.Init(renderer);
  const bool others = sky.Init(renderer) && virtualGeometry.Init(renderer) && depthPrepass.Init(renderer) &&
                      ambientOcclusion.Init(renderer) && reflection.Init(renderer) && fog.Init(renderer) &&
                      taa.Init(renderer) && motionBlur.Init(renderer) && depthOfField.Init(renderer) &&
                      exposure.Init(renderer) && bloom.Init(renderer) && tonemap.Init(renderer);
  // Both are joined before returning, also after a failure.
  bool meshReady = true;
  for (std::future<bool>& made : meshPipelines) meshReady = made.get() && meshReady;
  if (!others || !meshReady) return false;
  StartLitSet(renderer);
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
