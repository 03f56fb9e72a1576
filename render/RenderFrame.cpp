// One OpenGL frame: internal resolution, jitter, lights, gather, visibility, draw lists, the
// scene passes and the post chain, in this order. Steps whose passes are not part of this
// renderer yet (GI probes, path tracing, light clusters, shadows, depth pre-pass and AO, shading
// rates, mirror, transparent objects and particles, screen-space and temporal effects) are
// skipped: they place no timer mark and leave their statistics at 0.
#include <atomic>

#include "app/Camera.h"
#include "app/WorkerPool.h"
#include "render/Gl.h"
#include "render/Material.h"
#include "render/Renderer.h"
#include "render/Shader.h"
#include "scene/Scene.h"

namespace qv {

void Renderer::Render(const Scene& scene, const Camera& camera, glm::ivec2 output, float dt) {
  stats_ = RenderStats{};
  if (!initialised_ || output.x < 1 || output.y < 1) return;

  const InternalResolution resolution = ComputeInternalResolution(output, settings);
  EnsureTargets(output, resolution.size);

  // A changed sun shadow resolution rebuilds the shadow texture and resets the level's caches.
  // Done here, before anything of the frame is gathered, so no pass draws from emptied lists.
  if (settings.shadow_resolution != builtShadowResolution_) {
    builtShadowResolution_ = settings.shadow_resolution;
    ResetLevel();
  }

  if (camera.orthographic != lastOrthographic_) historyValid_ = false;
  lastOrthographic_ = camera.orthographic;
  stats_.render_width = resolution.size.x;
  stats_.render_height = resolution.size.y;
  autoExposure_ = scene.settings.autoExposure;

  timer_.BeginFrame();
  BeginFrameView(camera, resolution, output);
  GatherFrameLights(scene);

  ++frameCounter_;
  Gather(scene, camera);
  // The sprite pass sweeps the joint history once it exists; until then the frame does.
  if (frameCounter_ % kHistorySweepFrames == 0) {
    std::erase_if(jointHistory_, [this](const auto& entry) { return entry.second.stamp + 1 < frameCounter_; });
  }

  std::atomic<uint32_t> culled{0};
  WorkerPool::Instance().ParallelFor(items_.size(), kCullGrain,
                                     [&](size_t begin, size_t end) { CullItems(begin, end, culled); });
  stats_.culled = culled.load();

  runs_.clear();
  commands_.clear();
  instanceItems_.clear();
  individualItems_.clear();
  opaqueList_ = BuildDrawLists([](const DrawItem& item) { return (item.flags & DrawItem::kCameraBit) != 0; });
  depthList_ = opaqueList_;
  UploadFrameData();

  OpaquePass(scene);
  timer_.Mark("sky + opaque");

  // Post chain: the scene colour, resolved first when it was rendered multisampled.
  gl::glDisable(GL_DEPTH_TEST);
  gl::glDisable(GL_CULL_FACE);
  gl::glDisable(GL_BLEND);
  GLuint color = targets_.sceneColor[0];
  if (frame_.msaa) {
    gl::glBindFramebuffer(GL_READ_FRAMEBUFFER, targets_.msaaFbo);
    gl::glBindFramebuffer(GL_DRAW_FRAMEBUFFER, targets_.resolveFbo);
    gl::glBlitFramebuffer(0, 0, frame_.internal.x, frame_.internal.y, 0, 0, frame_.internal.x, frame_.internal.y,
                          GL_COLOR_BUFFER_BIT, GL_NEAREST);
    color = targets_.resolveColor;
  }
  gl::glActiveTexture(GL_TEXTURE0);

  storedViewProj_ = frame_.viewProj;
  const float sharpen =
      frame_.taa ? std::min(0.6f, (1.0f - resolution.scale) * 0.6f + settings.taa_sharpen) : 0.0f;
  PostProcess(color, output, scene, dt, sharpen);
}

void Renderer::BeginFrameView(const Camera& camera, const InternalResolution& resolution, glm::ivec2 output) {
  FrameView& f = frame_;
  f.output = output;
  f.internal = resolution.size;
  f.upscale = resolution.upscale;
  f.taa = settings.aa == 2;
  f.msaa = settings.aa == 1;
  const float aspect = static_cast<float>(output.x) / static_cast<float>(output.y);
  f.projection = camera.Projection(aspect);
  f.view = camera.View();
  f.viewProj = f.projection * f.view;
  f.jitter = glm::vec2(0.0f);
  f.jitteredProjection = f.projection;
  if (f.taa) {
    // Eight sub-pixel offsets cycling with the frame counter (before this frame advances it).
    const unsigned i = static_cast<unsigned>(frameCounter_ & 7u);
    f.jitter = {Halton(i + 1, 2) - 0.5f, Halton(i + 1, 3) - 0.5f};
    glm::mat4 shift(1.0f);
    shift[3][0] = -2.0f * f.jitter.x / static_cast<float>(f.internal.x);
    shift[3][1] = -2.0f * f.jitter.y / static_cast<float>(f.internal.y);
    f.jitteredProjection = shift * f.projection;
  }
  f.jitteredViewProj = f.jitteredProjection * f.view;
  f.previousViewProj = historyValid_ ? storedViewProj_ : f.viewProj;
  f.planes = FrustumPlanes(f.jitteredViewProj);
  f.cameraPosition = camera.position;
  f.cameraForward = camera.Forward();
  f.orthographic = camera.orthographic;
  f.nearPlane = camera.nearPlane;
  f.farPlane = camera.farPlane;
}

}  // namespace qv
