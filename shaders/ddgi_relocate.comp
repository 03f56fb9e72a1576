#version 450 core
// GI probes, step 2: probes traced this frame move out of walls (more than a quarter of their
// rays met back faces: out through the nearest one) or away from a surface they almost touch,
// never beyond 0.45 of the spacing; the moved and switched-off probes are counted.
layout(local_size_x = 64) in;

#include "ddgi.glsl"
#include "ddgi_rays.glsl"

#ifdef VULKAN
layout(rgba32f, binding = 16) uniform image2D uOffsetsImage;
layout(std430, binding = 14) buffer DdgiCounts { uint ddgiMoved, ddgiOff; };
#else
layout(rgba32f, binding = 0) uniform image2D uOffsetsImage;
layout(std430, binding = 1) buffer DdgiCounts { uint ddgiMoved, ddgiOff; };

uniform int uProbesPerFrame, uRelocate;
#endif

void main() {
  int probe = int(gl_GlobalInvocationID.x);
  if (probe >= uProbeCount) return;
  ivec2 at = DdgiTile(probe);
  vec3 offset = imageLoad(uOffsetsImage, at).xyz;
  int slot = (probe - uFirstProbe + uProbeCount) % uProbeCount;
  if (uRelocate == 0) {
    offset = vec3(0.0);
  } else if (slot < uProbesPerFrame) {
    float minSpacing = min(uDdgiSpacing.x, min(uDdgiSpacing.y, uDdgiSpacing.z));
    float nearDist = 0.2 * minSpacing;
    int backFaces = 0;
    float closestBack = 1e30, closestFront = 1e30, farthestFront = -1.0;
    vec3 backDir = vec3(0.0), frontDir = vec3(0.0), farDir = vec3(0.0);
    for (int r = 0; r < uRaysPerProbe; ++r) {
      float a = ddgiRays[slot * uRaysPerProbe + r].a;
      vec3 dir = DdgiRayDir(r);
      if (a < 0.0) {
        ++backFaces;
        if (-5.0 * a < closestBack) {
          closestBack = -5.0 * a;
          backDir = dir;
        }
      } else {
        if (a < closestFront) {
          closestFront = a;
          frontDir = dir;
        }
        if (a > farthestFront) {
          farthestFront = a;
          farDir = dir;
        }
      }
    }
    vec3 next = offset;
    if (float(backFaces) > 0.25 * float(uRaysPerProbe)) {
      next += backDir * (closestBack + nearDist * 0.5);
    } else if (closestFront < nearDist && dot(frontDir, farDir) <= 0.5) {
      next += farDir * min(farthestFront, 0.5 * minSpacing);
    }
    if (all(lessThan(abs(next), 0.45 * uDdgiSpacing))) offset = next;
  }
  imageStore(uOffsetsImage, at, vec4(offset, 0.0));
  if (dot(offset, offset) > 1e-8) atomicAdd(ddgiMoved, 1u);
  if (texelFetch(uDdgiIrradiance, at * 10 + 1, 0).a < 0.5) atomicAdd(ddgiOff, 1u);
}
