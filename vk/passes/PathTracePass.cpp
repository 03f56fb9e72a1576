/*
 * Records the compute work that turns the current scene and camera into a path-traced picture, or
 * returns null when there is none to show. Record makes the pipeline and images on demand, has
 * RayTracingScene upload geometry and lights, lets the accumulation record choose between
 * restarting and continuing, then writes the parameters, binds and dispatches. That order matters:
 * the uploads report whether the scene changed, and the parameters depend on the answer.
 * freshImages_ carries the fact that the images hold nothing yet from their creation to the first
 * barriers.
 */
#include "vk/passes/PathTracePass.h"

#include <algorithm>

#include <glm/matrix.hpp>

#include "app/core/Log.h"
#include "scene/Camera.h"
#include "scene/Scene.h"
#include "vk/VkRenderer.h"
#include "vk/passes/RayTracingScene.h"

namespace qv::vk {

// Clearing the flag also lets an Init after a Shutdown try the pipeline again.
bool PathTracePass::Init(VkRenderer& renderer, RayTracingScene& rays) {
  pipelineTried_ = false;
  return true;
}

// cmd must be recording outside a render pass, since a dispatch isn't allowed inside one. Each
// null return comes before the dispatch, so no sample is added then.
const Image* PathTracePass::Record(VkRenderer& renderer, RayTracingScene& rays, VkCommandBuffer cmd, const Scene& scene,
                                   const Camera& camera, VkExtent2D size, const RtInputs& in) {
  // 1. Nothing without the pipeline (the raster frame runs without it).
  if (!pipelineTried_) {
    // Set before the attempt, so a failure isn't retried, and logged again, on each frame.
    pipelineTried_ = true;
    pipeline_ = rays.CreatePipeline(renderer, "pathtrace.comp");
    if (!pipeline_) Log(kLogError, "Vulkan: path tracing isn't available (its shader didn't compile)");
  }
  if (!pipeline_) return nullptr;
  Context& ctx = *renderer.ctx_;
  // 2. Images at the output size.
  if (!output_.image || output_.width != size.width || output_.height != size.height) {
    for (Image* image : {&accumImage_, &output_}) {
      if (!image->image) continue;
      Image old = *image;
      // Frames still in flight may use the old image, so its handle is copied and destroyed later,
      // not here.
      ctx.Defer([c = &ctx, old]() mutable { c->DestroyImage(old); });
      *image = {};
    }
    accumImage_ = ctx.CreateImage(size.width, size.height, VK_FORMAT_R32G32B32A32_SFLOAT, VK_IMAGE_USAGE_STORAGE_BIT, 1,
                                  1, VK_IMAGE_VIEW_TYPE_2D);
    output_ = ctx.CreateImage(size.width, size.height, VK_FORMAT_R16G16B16A16_SFLOAT,
                              VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_STORAGE_BIT, 1, 1, VK_IMAGE_VIEW_TYPE_2D);
    // Stays true across calls until the barriers below are recorded. A call that leaves early, say
    // at TooLarge, doesn't lose the knowledge that the images are still undefined.
    freshImages_ = true;
    if (!accumImage_.image || !output_.image) return nullptr;  // logged by the context
  }
  // 3. and 4. The scene and its lights.
  const bool changed = rays.Upload(renderer, cmd, scene);
  if (rays.TooLarge()) return nullptr;
  const int lightCount = rays.UploadLights(renderer, scene, &lights_);
  // 5. The camera's own projection (a VR eye's override included), without jitter.
  const float aspect = static_cast<float>(size.width) / static_cast<float>(std::max(size.height, 1u));
  // One matrix serves both the change test in Update and, inverted, the shader's rays, so the two
  // can't disagree.
  const glm::mat4 viewProj = camera.Projection(aspect) * camera.View();
  // 6. Restart or cap the accumulation.
  const int bounces = PathBounces(renderer.settings.path_bounces);
  // Read before Update, which may change the count.
  const int tracedBefore = accumulation_.Frame();
  bool reset = false, capped = false;
  // Whatever shapes the picture is passed in. A new shader input belongs here too, or samples
  // taken under its old value would be averaged with new ones.
  accumulation_.Update(freshImages_, changed, rays.Rays().InstanceCount(), viewProj, lights_, in.toSun, in.sunColor,
                       in.skyBrightness, in.iblStrength, bounces, reset, capped);
  // 7. The parameters.
  RtParams p;
  p.uInvViewProj = glm::inverse(viewProj);
  p.uCamPos = camera.position;
  p.uFrame = static_cast<uint32_t>(tracedBefore);
  SetSun(p, in.toSun, in.sunAngle, in.sunColor, in.iblStrength);
  p.uSkyIntensity = in.skyBrightness;
  // A restart wins over the cap. 1e9 is far beyond any real sample count, so it works as no cap.
  p.uHistoryCap = capped && !reset ? static_cast<float>(PathAccumulation::kHistoryCap) : 1e9f;
  p.uSize = glm::vec2(static_cast<float>(size.width), static_cast<float>(size.height));
  p.uRtInstanceCount = static_cast<int32_t>(rays.Rays().InstanceCount());
  p.uLightCount = lightCount;
  // New images have undefined contents, so they force a restart whatever Update decided.
  p.uReset = reset || freshImages_ ? 1 : 0;
  p.uMaxBounces = bounces;
  rays.WriteParams(renderer, 0, p);
  // 8. Both images to the general layout for the compute pass.
  ImageBarrier(cmd, accumImage_.image, freshImages_ ? VK_IMAGE_LAYOUT_UNDEFINED : VK_IMAGE_LAYOUT_GENERAL,
               VK_IMAGE_LAYOUT_GENERAL, VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT,
               VK_ACCESS_2_SHADER_STORAGE_READ_BIT | VK_ACCESS_2_SHADER_STORAGE_WRITE_BIT,
               VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT,
               VK_ACCESS_2_SHADER_STORAGE_READ_BIT | VK_ACCESS_2_SHADER_STORAGE_WRITE_BIT, VK_IMAGE_ASPECT_COLOR_BIT, 0,
               VK_REMAINING_ARRAY_LAYERS, 0, VK_REMAINING_MIP_LEVELS);
  // Both ways out below leave the output readable by fragment shaders, which is why that is its
  // old layout here. Starting from undefined would discard the contents, so it's used for new
  // images alone.
  ImageBarrier(cmd, output_.image, freshImages_ ? VK_IMAGE_LAYOUT_UNDEFINED : VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL,
               VK_IMAGE_LAYOUT_GENERAL, VK_PIPELINE_STAGE_2_FRAGMENT_SHADER_BIT, VK_ACCESS_2_SHADER_SAMPLED_READ_BIT,
               VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT, VK_ACCESS_2_SHADER_STORAGE_WRITE_BIT, VK_IMAGE_ASPECT_COLOR_BIT,
               0, VK_REMAINING_ARRAY_LAYERS, 0, VK_REMAINING_MIP_LEVELS);
  // Cleared only now, after uReset and both barriers have read it.
  freshImages_ = false;
  // The environment map was last made readable for the fragment stage; the rays read it too.
  MemoryBarrier(cmd, VK_PIPELINE_STAGE_2_FRAGMENT_SHADER_BIT, VK_ACCESS_2_SHADER_SAMPLED_READ_BIT,
                VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT, VK_ACCESS_2_SHADER_SAMPLED_READ_BIT);
  // 9. and 10. The set and the dispatch; the picture becomes readable by the post chain.
  RtBindings bindings;
  bindings.image16 = accumImage_.view;
  bindings.image17 = output_.view;
  const VkDescriptorSet set = rays.WriteSet(renderer, bindings);
  if (!set) {
    // The output stays in the general layout; the next trace starts it from there.
    ImageBarrier(cmd, output_.image, VK_IMAGE_LAYOUT_GENERAL, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL,
                 VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT, VK_ACCESS_2_NONE, VK_PIPELINE_STAGE_2_FRAGMENT_SHADER_BIT,
                 VK_ACCESS_2_SHADER_SAMPLED_READ_BIT, VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1);
    return nullptr;
  }
  rays.Bind(cmd, pipeline_, set);
  // Rounds up so the edges are covered: 1920 x 1080 gives 240 x 135 groups, and a height of 1081
  // gives 136.
  vkCmdDispatch(cmd, (size.width + 7) / 8, (size.height + 7) / 8, 1);
  ImageBarrier(cmd, output_.image, VK_IMAGE_LAYOUT_GENERAL, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL,
               VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT, VK_ACCESS_2_SHADER_STORAGE_WRITE_BIT,
               VK_PIPELINE_STAGE_2_FRAGMENT_SHADER_BIT, VK_ACCESS_2_SHADER_SAMPLED_READ_BIT, VK_IMAGE_ASPECT_COLOR_BIT,
               0, 1, 0, 1);
  renderer.report_.stats.path_samples = accumulation_.Samples();
  return &output_;
}

void PathTracePass::Shutdown(Context& ctx) {
  // Destroyed at once, without Defer, so the GPU must have finished with both images.
  for (Image* image : {&accumImage_, &output_}) ctx.DestroyImage(*image);
  if (pipeline_) vkDestroyPipeline(ctx.device, pipeline_, nullptr);
  pipeline_ = VK_NULL_HANDLE;
}

}  // namespace qv::vk
