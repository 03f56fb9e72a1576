// Recording of a frame: the fixed order of its steps, the switches that turn them on, the
// camera and jitter, the two Frame blocks, the screen-space effects and the post chain as calls
// of their passes (vk/passes/), and the GPU timestamps that close each section.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <iterator>

#include <glm/geometric.hpp>
#include <glm/matrix.hpp>

#include "app/core/Log.h"
#include "render/core/EnvironmentMath.h"
#include "render/core/MeshPartShape.h"
#include "render/frame/ClusterGrid.h"
#include "render/frame/LitVariants.h"
#include "render/frame/ShadingMath.h"
#include "scene/Camera.h"
#include "scene/Scene.h"
#include "vk/VkRenderer.h"

namespace qv {

void ClearCurrentImage(vk::Context& ctx, const float rgba[4]) {
  // A transfer clear: on a software device an attachment cleared by an empty rendering costs
  // more (0.7 ms a 1280 x 720 frame on lavapipe). The submission waits for the image at the
  // transfer stage too.
  VkCommandBuffer cmd = ctx.CommandBuffer();
  vk::ImageBarrier(cmd, ctx.CurrentImage(), VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                   VK_PIPELINE_STAGE_2_ALL_TRANSFER_BIT, VK_ACCESS_2_NONE, VK_PIPELINE_STAGE_2_ALL_TRANSFER_BIT,
                   VK_ACCESS_2_TRANSFER_WRITE_BIT, VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1);
  VkClearColorValue clear{};
  for (int i = 0; i < 4; ++i) clear.float32[i] = rgba[i];
  const VkImageSubresourceRange range{VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
  vkCmdClearColorImage(cmd, ctx.CurrentImage(), VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, &clear, 1, &range);
  vk::ImageBarrier(cmd, ctx.CurrentImage(), VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                   VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, VK_PIPELINE_STAGE_2_ALL_TRANSFER_BIT,
                   VK_ACCESS_2_TRANSFER_WRITE_BIT, VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT,
                   VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT, VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1);
}

void VkRenderer::UseSettings(const RenderSettings& from) {
  // A NaN render scale would give a NaN render size, a NaN shadow distance NaN cascades: the
  // default is the safe value until the setting is sane again.
  RenderSettings defaults;
  defaults.shadow_distance = 150.0f;
  settings = from;
  struct Guarded {
    float RenderSettings::*field;
    const char* name;
  };
  static constexpr Guarded kFloats[] = {{&RenderSettings::shadow_distance, "shadow_distance"},
                                        {&RenderSettings::ssao_radius, "ssao_radius"},
                                        {&RenderSettings::ssao_intensity, "ssao_intensity"},
                                        {&RenderSettings::vg_error, "vg_error"},
                                        {&RenderSettings::shutter, "shutter"},
                                        {&RenderSettings::render_scale, "render_scale"},
                                        {&RenderSettings::taa_sharpen, "taa_sharpen"},
                                        {&RenderSettings::vrs_threshold, "vrs_threshold"}};
  for (uint32_t i = 0; i < std::size(kFloats); ++i) {
    const Guarded& guarded = kFloats[i];
    const uint32_t bit = 1u << i;
    if (std::isfinite(from.*guarded.field)) {
      settingsWarned_ &= ~bit;
      continue;
    }
    settings.*guarded.field = defaults.*guarded.field;
    if (!(settingsWarned_ & bit)) {
      Log(kLogWarn, "Vulkan: graphics setting %s is not a number; using %g", guarded.name,
          static_cast<double>(defaults.*guarded.field));
    }
    settingsWarned_ |= bit;
  }
}

void VkRenderer::FillFrameBlocks(const Camera& camera, const WorldSettings& world) {
  FrameData& frame = Current();
  if (!frame.uniforms.mapped) return;
  const View& v = frame_.view;
  vk::FrameBlock block{};
  block.viewProj = v.jitteredViewProj;
  block.invViewProj = glm::inverse(v.viewProj);
  const vk::SunCascadePlan& cascades = passes_.shadow.Cascades();
  for (int c = 0; c < 4; ++c) {
    block.cascades[c] = cascades.valid ? cascades.viewProj[c] : glm::mat4(1.0f);
    block.cascadeFar[c] = cascades.valid ? cascades.far[c] : 0.0f;
    block.cascadeSpan[c] = cascades.valid ? cascades.span[c] : 0.0f;
  }
  block.curViewProj = v.viewProj;
  block.prevViewProj = v.previousViewProj;
  block.cameraPos = glm::vec4(v.position, v.orthographic ? 1.0f : 0.0f);
  // Contact shadows read the depth copy of the pre-pass, which comes with the screen-space work.
  block.cameraForward = glm::vec4(v.forward, 0.0f);
  const FrameSun& sun = frame_.lights.sun;
  block.sunDir = glm::vec4(sun.present ? sun.direction : -v.toSun, sun.present ? 1.0f : 0.0f);
  block.sunColor = glm::vec4(sun.present ? v.sunColor : glm::vec3(0.0f), passes_.shadow.SunShadowsOn() ? 1.0f : 0.0f);
  const std::array<float, 27>& sh = passes_.environment.Sh();
  for (int i = 0; i < 9; ++i) block.sh[i] = glm::vec4(sh[3 * i], sh[3 * i + 1], sh[3 * i + 2], 0.0f);
  const float fog = v.fog ? 0.0f : world.fogDensity;
  block.params = {passes_.sky.IblStrength(), fog, v.skyBrightness,
                  static_cast<float>(passes_.environment.Map().mips - 1)};
  block.params2 = {static_cast<float>(frame_.lightRecords.size()), 1.0f / 2048.0f, v.skyBrightness,
                   passes_.environment.PhysicalSky() ? 1.0f : 0.0f};
  // Ambient occlusion is sampled only once its pass has drawn this frame.
  block.params3 = {0.0f, static_cast<float>(targets_.renderSize.width), static_cast<float>(targets_.renderSize.height),
                   8.0f};
  block.camRight = glm::vec4(camera.Right(), 0.0f);
  block.camUp = glm::vec4(camera.Up(), 0.0f);
  block.invViewProjJ = glm::inverse(v.jitteredViewProj);
  const float sunAngle = std::clamp(sun.present ? sun.angle : 0.0f, 0.0f, 0.5235988f);
  block.probeOrigin = ProbeOrigin();
  block.probeDims = ProbeDims();
  if (!settings.light_probes) block.probeDims.w = 0.0f;
  block.params4 = {baked_.lightmap.image ? 1.0f : 0.0f, static_cast<float>(particleFrame_ % 1024),
                   static_cast<float>(settings.debug_view), std::tan(sunAngle / 2.0f)};
  if (passes_.giProbes.Active()) {
    const GiProbeLayout& gi = passes_.giProbes.Layout();
    block.ddgiOrigin = glm::vec4(gi.origin, 1.0f);
    block.ddgiSpacing = glm::vec4(gi.spacing, static_cast<float>(gi.columns));
    block.ddgiCounts = glm::ivec4(gi.counts, 0);
    block.ddgiSizes = glm::vec4(glm::vec2(gi.irradianceSize), glm::vec2(gi.distanceSize));
  }
  // The camera's and the mirror's clusters divide the same depth range.
  const ClusterDepths& depths = frame_.clusterDepths;
  block.clusters = {depths.nearPlane, depths.scale, 0.0f, 0.0f};
  std::memcpy(frame.uniforms.mapped, &block, sizeof(block));

  if (frame_.mirror.Chosen()) {
    // The mirrored view: reflect the camera in the plane, then clip at the plane with an oblique
    // near plane so nothing behind the mirror shows in it.
    const glm::vec3 n(frame_.mirror.plane);
    const float d = frame_.mirror.plane.w;
    const glm::mat4 mirroredView = v.view * frame_.mirror.reflection;
    glm::mat4 projection = v.projection;
    const glm::vec4 plane = glm::transpose(glm::inverse(mirroredView)) * glm::vec4(n, d - 0.002f);
    const glm::vec4 q =
        glm::inverse(projection) * glm::vec4(plane.x > 0.0f ? 1.0f : (plane.x < 0.0f ? -1.0f : 0.0f),
                                             plane.y > 0.0f ? 1.0f : (plane.y < 0.0f ? -1.0f : 0.0f), 1.0f, 1.0f);
    const glm::vec4 c = plane * (2.0f / glm::dot(plane, q));
    projection[0][2] = c.x;
    projection[1][2] = c.y;
    projection[2][2] = c.z + 1.0f;
    projection[3][2] = c.w;
    frame_.mirrorViewProj = projection * mirroredView;
    vk::FrameBlock m = block;
    m.viewProj = frame_.mirrorViewProj;
    m.invViewProj = glm::inverse(v.projection * mirroredView);
    m.curViewProj = frame_.mirrorViewProj;
    m.prevViewProj = frame_.mirrorViewProj;
    const glm::vec3 p = v.position - 2.0f * (glm::dot(n, v.position) + d) * n;
    const glm::vec3 f = v.forward - 2.0f * glm::dot(v.forward, n) * n;
    m.cameraPos = glm::vec4(p, 0.0f);
    m.cameraForward = glm::vec4(f, 0.0f);
    m.params3 = {0.0f, static_cast<float>(std::max(1u, targets_.renderSize.width / 2)),
                 static_cast<float>(std::max(1u, targets_.renderSize.height / 2)), 8.0f};
    m.invViewProjJ = glm::inverse(frame_.mirrorViewProj);
    std::memcpy(static_cast<char*>(frame.uniforms.mapped) + vk::kMirrorFrameOffset, &m, sizeof(m));
  }
}

void VkRenderer::Render(Scene& scene, const Camera& camera, float dt) {
  vk::Context& ctx = *ctx_;
  VkCommandBuffer cmd = ctx.CommandBuffer();
  const WorldSettings& world = scene.settings;
  View& v = frame_.view;

  StartFrame(camera, world);
  BuildLightList(scene);
  DrawSkyLight(cmd, world);
  if (settings.path_tracing && !camera.orthographic && PathTracedFrame(cmd, scene, camera, dt)) return;

  passes_.shadow.PlanCascades(frame_.lights.sun, settings, camera, Aspect());
  BuildDrawItems(scene, camera);
  frame_.litOmissions = FrameLitOmissions(CameraStill(v.viewProj, v.previousViewProj),
                                          ItemsStill(frame_.gather.Frame()), baked_.lightmap.image != VK_NULL_HANDLE,
                                          frame_.lights.hasAreaLights, !frame_.lights.candidates.empty());
  // Mirrors come with the reflections, or alone where the mirrors setting asks (VR play), as in
  // the OpenGL renderer.
  frame_.mirror =
      (settings.ssr || settings.mirrors) && !camera.orthographic
          ? ChooseMirror(scene, frame_.view.planes, frame_.view.position, DescribeMeshPart, frame_.warnedEntities)
          : MirrorChoice{};
  // Its pipelines are waited for only once a mirror is in view.
  if (frame_.mirror.Chosen() && !passes_.SceneSetReady(*this, vk::MirrorPass::kTargets, true)) frame_.mirror = {};
  if (frame_.mirror.Chosen())
    frame_.mirrorList = frame_.lists.BuildMirror(frame_.gather.Frame(), frame_.mirror,
                                                 FrustumPlanes(v.viewProj * frame_.mirror.reflection));
  BuildSprites(scene, camera);
  v.ssr = settings.ssr && TaaOn();
  v.mirror = frame_.mirror.Chosen();
  const bool gi = settings.gi && !camera.orthographic;
  if (gi) passes_.giProbes.Record(*this, passes_.rayTracing, cmd, scene, RayInputs());
  ctx.Timestamp("GI probes", gi);

  // The particles come before anything binds this record's scene sets: growing their buffers
  // rewrites bindings 12 and 13.
  BuildMaterialTable();
  UploadLists();
  frame_.clusterDepths = MakeClusterDepths(camera.nearPlane, std::min(camera.farPlane, 400.0f));
  FillFrameBlocks(camera, world);
  passes_.particles.Simulate(*this, cmd, scene, camera);
  ctx.Timestamp("particle simulation", passes_.particles.Simulated());
  passes_.virtualGeometry.Record(*this, cmd, camera);
  passes_.shadow.Record(*this, cmd, frame_.cascadeLists);
  ctx.Timestamp("shadows");

  DepthAndAmbientOcclusion(cmd);
  ctx.Timestamp("depth pre-pass + AO", frame_.depthPrepassRan);
  // One pair of cluster lists: the mirror's, drawn from at once, then the camera's, as OpenGL.
  const glm::vec2 tanHalf = camera.orthographic ? glm::vec2(0.0f) : camera.HalfExtents(1.0f, Aspect());
  const glm::vec2 orthoHalf = camera.orthographic ? camera.HalfExtents(0.0f, Aspect()) : glm::vec2(0.0f);
  if (v.mirror) {
    passes_.lightClusters.Record(*this, cmd, frame_.lights.list, vk::LightClusterPass::kMirror,
                                 v.view * frame_.mirror.reflection, tanHalf, glm::vec2(0.0f), frame_.clusterDepths);
    passes_.mirror.Record(*this, cmd, frame_.mirrorList, passes_.sky.Pipeline(vk::MirrorPass::kTargets),
                          passes_.opaque.Pipeline(vk::MirrorPass::kTargets));
  }
  ctx.Timestamp("mirror", v.mirror);
  passes_.lightClusters.Record(*this, cmd, frame_.lights.list, vk::LightClusterPass::kCamera, v.view, tanHalf,
                               orthoHalf, frame_.clusterDepths);
  ctx.Timestamp("light clusters");
  // Shading rates are built from last frame's TAA history, so only at full scale with a valid one.
  const bool rates = settings.vrs && v.taa && !v.scaled && passes_.taa.HistoryValid();
  report_.stats.vrs =
      passes_.shadingRates.Record(*this, cmd, rates, targets_.renderSize, world, passes_.taa.History().view,
                                  targets_.normalMotion.view, passes_.exposure.Current().view);
  ctx.Timestamp("shading rates", rates);
  MainPass(cmd);
  ctx.Timestamp("sky + opaque");
  ParticlesOverScene(cmd, camera);
  ctx.Timestamp("transparent + particles");
  const vk::Image& picture = ScreenEffects(cmd, camera, world, dt);
  PostProcess(cmd, picture, world, dt,
              v.taa ? std::min(0.6f, 0.6f * (1.0f - v.renderScale) + settings.taa_sharpen) : 0.0f);
  EndFrame();
}

void VkRenderer::StartFrame(const Camera& camera, const WorldSettings& world) {
  vk::Context& ctx = *ctx_;
  RenderStats& stats = report_.stats;
  frame_.recording = true;
  frame_.counts = {};
  passes_.giProbes.NewFrame();

  // The record, the render size and the targets at it.
  ++frame_.number;
  FrameData& frame = Current();
  ApplyPendingWrites(frame);
  if (frame.transientPool) vkResetDescriptorPool(ctx.device, frame.transientPool, 0);
  const VkExtent2D output = ctx.extent;
  const InternalResolution resolution = ComputeInternalResolution(
      {static_cast<int>(output.width), static_cast<int>(output.height)}, TaaOn(), settings.render_scale);
  const VkExtent2D render{static_cast<uint32_t>(resolution.size.x), static_cast<uint32_t>(resolution.size.y)};
  EnsureTargets(output, render);
  stats = {};
  stats.render_width = resolution.size.x;
  stats.render_height = resolution.size.y;
  stats.vrs_supported = ctx.shadingRateSupport;
  targets_.renderSize = render;

  // Baked lighting and the grading table: before anything binds this record's sets, which the
  // loaders rewrite when a file changes.
  LoadBakedLighting(world);
  LoadColorLut(world.gradingLut);
  // The switches of this frame.
  View& v = frame_.view;
  v.taa = TaaOn();
  v.orthographic = camera.orthographic;
  v.renderScale = resolution.scale;
  v.scaled = resolution.upscale;
  v.fog = settings.volumetrics && world.volumetricFog && world.fogDensity > 0.0f;
  v.dof = settings.dof && world.depthOfField && !camera.orthographic;

  // Read-backs of this slot.
  passes_.environment.ReadBack(ctx);
  passes_.exposure.ReadBack(ctx);

  // Camera matrices and jitter: the shared frame view, shifted the way this renderer's clip
  // space and resolve expect.
  const FrameView frameView = MakeFrameView(
      camera, resolution, {static_cast<int>(output.width), static_cast<int>(output.height)},
      {v.taa, false, JitterShift::kAlong}, particleFrame_, previous_.valid ? &previous_.viewProj : nullptr);
  v.view = frameView.view;
  v.projection = frameView.projection;
  v.viewProj = frameView.viewProj;
  v.jitteredViewProj = frameView.jitteredViewProj;
  v.previousViewProj = frameView.previousViewProj;
  v.planes = frameView.planes;
  v.position = frameView.cameraPosition;
  v.forward = frameView.cameraForward;
  // The jitter in UV, whose v runs down.
  v.jitterUV = {frameView.jitter.x / static_cast<float>(render.width),
                -frameView.jitter.y / static_cast<float>(render.height)};
}

float VkRenderer::Aspect() const {
  const VkExtent2D output = ctx_->extent;
  return static_cast<float>(output.width) / static_cast<float>(std::max(1u, output.height));
}

void VkRenderer::DrawSkyLight(VkCommandBuffer cmd, const WorldSettings& world) {
  // The shared light gathering chose the sun of the sky: the first sun's, else the level's sun
  // direction or normalize(0.4, 0.7, 0.6), with colour (3, 3, 3).
  View& v = frame_.view;
  v.toSun = frame_.lights.skySunDirection;
  v.sunColor = frame_.lights.skySunColor;
  passes_.environment.Record(*this, cmd, world, v.toSun, v.sunColor);
  // The sky's light by the shared rule; under the physical sky the air reddens the sun's light
  // (after the environment took its colour).
  const bool physical = passes_.environment.PhysicalSky();
  const bool reddened = physical && frame_.lights.sun.present;
  const glm::vec3 transmittance = reddened ? EnvironmentMath::SunTransmittance(world, v.toSun) : glm::vec3(1.0f);
  SkyFromMap(frame_.lights, world, !world.skyTexture.empty() || physical, physical, transmittance);
  if (reddened) v.sunColor *= transmittance;
  passes_.sky.Light(frame_.lights);
  v.skyBrightness = passes_.sky.Brightness();
}

vk::RtInputs VkRenderer::RayInputs() const {
  const View& v = frame_.view;
  const FrameSun& sun = frame_.lights.sun;
  return {v.toSun, sun.present ? v.sunColor : glm::vec3(0.0f), sun.present ? sun.angle : 0.0f, v.skyBrightness,
          passes_.sky.IblStrength()};
}

bool VkRenderer::PathTracedFrame(VkCommandBuffer cmd, const Scene& scene, const Camera& camera, float dt) {
  const vk::Image* traced =
      passes_.pathTrace.Record(*this, passes_.rayTracing, cmd, scene, camera, ctx_->extent, RayInputs());
  if (!traced) return false;
  passes_.taa.Invalidate();
  ctx_->Timestamp("path tracing");
  PostProcess(cmd, *traced, scene.settings, dt, 0.0f);
  frame_.recording = false;
  FinishReport();
  return true;
}

void VkRenderer::DepthAndAmbientOcclusion(VkCommandBuffer cmd) {
  const View& v = frame_.view;
  frame_.depthPrepassRan = false;
  frame_.contactShadowsRan = false;
  if (!settings.ssao) return;
  passes_.depthPrepass.Record(*this, cmd, targets_.depth, targets_.renderSize, frame_.prepassList);
  frame_.depthPrepassRan = true;
  passes_.ambientOcclusion.Record(*this, cmd,
                                  {targets_.depth, v.projection, v.orthographic, targets_.renderSize,
                                   settings.ssao_radius, settings.ssao_intensity, Current().uniforms.mapped});
  // Contact shadows march the sun's direction through this depth; only the sun casts them.
  if (settings.contact_shadows && passes_.shadow.SunShadowsOn()) CopyDepthForContactShadows(cmd);
}

void VkRenderer::ParticlesOverScene(VkCommandBuffer cmd, const Camera& camera) {
  // The particles test against the depth read-only; then the targets become readable.
  Targets& t = targets_;
  vk::ImageBarrier(cmd, t.depth.image, VK_IMAGE_LAYOUT_DEPTH_ATTACHMENT_OPTIMAL,
                   VK_IMAGE_LAYOUT_DEPTH_READ_ONLY_OPTIMAL, VK_PIPELINE_STAGE_2_LATE_FRAGMENT_TESTS_BIT,
                   VK_ACCESS_2_DEPTH_STENCIL_ATTACHMENT_WRITE_BIT,
                   VK_PIPELINE_STAGE_2_FRAGMENT_SHADER_BIT | VK_PIPELINE_STAGE_2_EARLY_FRAGMENT_TESTS_BIT |
                       VK_PIPELINE_STAGE_2_LATE_FRAGMENT_TESTS_BIT,
                   VK_ACCESS_2_SHADER_SAMPLED_READ_BIT | VK_ACCESS_2_DEPTH_STENCIL_ATTACHMENT_READ_BIT,
                   VK_IMAGE_ASPECT_DEPTH_BIT, 0, 1, 0, 1);
  const vk::Image* const sceneTargets[4] = {&t.litColor, &t.normalMotion, &t.reflection, &t.reflectionWeight};
  passes_.particles.Record(*this, cmd, camera, t.litColor, t.depth, t.renderSize);
  for (uint32_t i = 0; i < frame_.counts.sceneTargets; ++i) {
    vk::ImageBarrier(cmd, sceneTargets[i]->image, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL,
                     VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT,
                     VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT, VK_PIPELINE_STAGE_2_FRAGMENT_SHADER_BIT,
                     VK_ACCESS_2_SHADER_SAMPLED_READ_BIT, VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1);
  }
}

void VkRenderer::EndFrame() {
  const FrameData& frame = Current();
  if (frame.uniforms.mapped) vmaFlushAllocation(ctx_->allocator, frame.uniforms.allocation, 0, VK_WHOLE_SIZE);
  if (frame.instanceIds.mapped && packing_.instanceWrite > 0) {
    vmaFlushAllocation(ctx_->allocator, frame.instanceIds.allocation, 0, VkDeviceSize{packing_.instanceWrite} * 8);
  }
  previous_.viewProj = frame_.view.viewProj;
  previous_.valid = true;
  frame_.recording = false;
  FinishReport();
}

void VkRenderer::FinishReport() {
  report_.passTimes = ctx_->passTimings;
  report_.exposure = passes_.exposure.Exposure();
  report_.sky.coefficients = passes_.environment.Sh();
  report_.sky.intensity = passes_.sky.IblStrength();
}

const vk::Image& VkRenderer::ScreenEffects(VkCommandBuffer cmd, const Camera& camera, const WorldSettings& world,
                                           float dt) {
  vk::Context& ctx = *ctx_;
  const Targets& t = targets_;
  const View& v = frame_.view;
  // The picture so far: each picture-making pass that ran replaces it; one left out for want of a
  // descriptor set lets it pass through.
  const vk::Image* current = &t.litColor;
  const auto take = [&current](const vk::Image* made) {
    if (made) current = made;
  };
  const uint32_t frameNumber = static_cast<uint32_t>(particleFrame_ % 1024);

  // Reflections: only with TAA, which averages their per-frame noise.
  if (v.ssr) {
    take(passes_.reflection.Record(*this, cmd, {t.litColor, t.depth, t.normalMotion, t.reflection, t.reflectionWeight},
                                   frameNumber));
  }
  ctx.Timestamp("reflections", v.ssr);

  // Volumetric fog, blended over the current colour.
  if (v.fog) {
    const glm::vec3 ambient = 0.282095f * glm::vec3(SkySh()[0], SkySh()[1], SkySh()[2]) * passes_.sky.IblStrength();
    passes_.fog.Record(*this, cmd, {t.depth, *current, world, ambient, frameNumber});
  }
  ctx.Timestamp("volumetric fog", v.fog);

  // TAA into the other history image at output size.
  if (v.taa) {
    take(
        passes_.taa.Record(*this, cmd, {*current, t.normalMotion, t.depth, targets_.renderSize, v.scaled, v.jitterUV}));
  } else {
    passes_.taa.Invalidate();
  }
  ctx.Timestamp("TAA", v.taa);

  // Motion blur, then depth of field.
  const bool motionBlur = settings.motion_blur && v.taa && settings.shutter > 0.0f;
  if (motionBlur)
    take(passes_.motionBlur.Record(*this, cmd, {*current, t.normalMotion, t.depth, settings.shutter, frameNumber}));
  if (v.dof) {
    take(passes_.depthOfField.Record(*this, cmd, {*current, t.depth, camera, world, dt, ctx.extent}));
  } else {
    passes_.depthOfField.Invalidate();
  }
  ctx.Timestamp("motion blur + DOF", motionBlur || v.dof);
  return *current;
}

void VkRenderer::PostProcess(VkCommandBuffer cmd, const vk::Image& picture, const WorldSettings& world, float dt,
                             float sharpen) {
  vk::Context& ctx = *ctx_;
  // Auto exposure: measured on the GPU, read back two frames late.
  passes_.exposure.Record(*this, cmd, picture, world, dt);
  ctx.Timestamp("exposure");
  const bool bloomOn = settings.bloom && world.bloom > 0.0f;
  const bool bloom = bloomOn && passes_.bloom.Record(*this, cmd, picture);
  ctx.Timestamp("bloom", bloomOn);
  // Tone mapping into the swapchain image.
  // Without auto exposure the shader multiplies by the white texture (slot 0), as OpenGL's does.
  const VkImageView white = bindless_.images.empty() ? VK_NULL_HANDLE : bindless_.images[0].view;
  const VkImageView exposure = world.autoExposure || !white ? passes_.exposure.Current().view : white;
  passes_.tonemap.Record(*this, cmd,
                         {picture, bloom ? &passes_.bloom.Result() : nullptr, exposure, baked_.colorLut,
                          baked_.probePlaceholder.view, world, sharpen});
  ctx.Timestamp("tonemap");
}

glm::vec3 VkRenderer::AmbientAt(glm::vec3 direction) const {
  const float length = glm::length(direction);
  if (!std::isfinite(length) || length <= 0.0f) return glm::vec3(0.0f);
  return qv::AmbientAt({passes_.environment.Sh(), passes_.sky.IblStrength()}, direction / length);
}

}  // namespace qv
