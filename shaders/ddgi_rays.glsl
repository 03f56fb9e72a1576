// The rays of this frame's probe slice (after ddgi.glsl): ray r of slot s at s x rays + r, rgb
// the light it brought, a the hit distance (1e4 a miss; -0.2 x distance a back face). Ray r of
// every probe leaves along the same rotated spiral direction.
layout(std430, binding = 8) buffer DdgiRays { vec4 ddgiRays[]; };

#ifdef VULKAN
#include "vk_rt_params.glsl"
#else
uniform int uRaysPerProbe, uFirstProbe, uProbeCount;
uniform mat4 uRayRotation;
#endif

vec3 SpiralDir(int i, int n) {
  float k = (float(i) + 0.5) / float(n);
  float phi = 2.399963229728653 * float(i);
  float y = 1.0 - 2.0 * k;
  float r = sqrt(max(0.0, 1.0 - y * y));
  return vec3(cos(phi) * r, y, sin(phi) * r);
}

vec3 DdgiRayDir(int ray) { return normalize(mat3(uRayRotation) * SpiralDir(ray, uRaysPerProbe)); }

int DdgiSlotProbe(int slot) { return (uFirstProbe + slot) % uProbeCount; }
