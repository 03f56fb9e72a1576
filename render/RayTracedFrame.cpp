// The ray-traced steps of an OpenGL frame, after the lights and the sky: the GI probes (with the
// gi setting, unless the path tracer is on) and the path tracer, whose picture, when it makes one,
// is post-processed and ends the frame without advancing the frame counter.
#include "render/Renderer.h"
#include "scene/Camera.h"
#include "scene/Scene.h"

namespace qv {

bool Renderer::TraceRays(const Scene& scene, const Camera& camera, glm::ivec2 output, float dt) {
  RenderStats& stats = report_.stats;
  const FrameSun& sun = core_.lights.sun;
  const glm::vec3 sunColor = sun.present ? sun.color : glm::vec3(0.0f);
  giRan_ = false;
  if (settings.gi && !settings.path_tracing && !camera.orthographic) {
    rayScene_.Upload(scene);
    const int lightCount = UploadRayLights(scene, giLightBuffer_);
    giProbes_.SetRelocation(settings.gi_relocation);
    giProbes_.Update(rayScene_, {core_.lights.skySunDirection, sunColor, sun.angle, environment_.Texture(),
                                 core_.lights.iblIntensity, giLightBuffer_, lightCount});
    giRan_ = !giProbes_.Failed() && giProbes_.TotalProbes() > 0;
    timer_.Mark("GI probes");
    stats.gi_probes = giProbes_.TotalProbes();
    stats.gi_probes_moved = giProbes_.ProbesMoved();
    stats.gi_probes_off = giProbes_.ProbesOff();
  }
  if (!settings.path_tracing || camera.orthographic) return false;

  pathTracer_.SetMaxBounces(settings.path_bounces);
  pathTracer_.Trace(scene, rayScene_, camera, output,
                    {core_.lights.skySunDirection, sunColor, sun.angle, environment_.Texture(),
                     core_.lights.skyIntensity, core_.lights.iblIntensity});
  stats.path_samples = pathTracer_.Samples();
  timer_.Mark("path tracing");
  historyValid_ = false;
  if (pathTracer_.Output() == 0) return false;
  PostProcess(pathTracer_.Output(), output, scene.settings, dt, 0.0f);
  report_.passTimes = timer_.Results();
  report_.exposure = exposurePass_.Active() ? exposurePass_.ReadExposure() : 1.0f;
  report_.sky = {environment_.SH(), core_.lights.skyIntensity};
  return true;
}

}  // namespace qv
