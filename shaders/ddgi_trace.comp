#version 450 core
// GI probes, step 1: every probe of this frame's slice casts its rays (x the ray, y the slot) and
// stores the light each brings back: the sky on a miss, nothing from inside an object (a back
// face), else emission, direct light and last frame's probes at the hit (one bounce a frame).
layout(local_size_x = 32) in;

#include "raytrace.glsl"
#include "rtshade.glsl"
#include "ddgi.glsl"
#include "ddgi_rays.glsl"

#ifndef VULKAN
uniform int uFrame;
#endif

void main() {
  int ray = int(gl_GlobalInvocationID.x);
  int slot = int(gl_GlobalInvocationID.y);
  if (ray >= uRaysPerProbe) return;
  int probe = DdgiSlotProbe(slot);
  gSeed = Pcg(uint(ray) + uint(probe) * 7919u + uint(uFrame) * 104729u);
  vec3 origin = DdgiGridPosition(DdgiCoord(probe)) + DdgiOffset(probe);
  vec3 d = DdgiRayDir(ray);
  RtHit hit;
  vec4 result;
  if (!RtTrace(origin, d, 1e30, false, hit)) {
    result = vec4(Sky(d, uIBL), 1e4);
  } else {
    RtSurface s = RtSurfaceAt(origin, d, hit);
    if (s.reversed) {
      result = vec4(0.0, 0.0, 0.0, -0.2 * hit.t);
    } else {
      vec3 light = s.emissive + DirectLight(s, -d) +
                   s.albedo * (1.0 - s.metallic) * DdgiIrradiance(s.position, s.normal, -d).rgb;
      result = vec4(light, hit.t);
    }
  }
  ddgiRays[slot * uRaysPerProbe + ray] = result;
}
