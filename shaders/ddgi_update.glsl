// GI probes, step 3: blends this frame's rays into one atlas, one workgroup per probe slot and one
// invocation per texel of its tile, border included (the border repeats the interior texel it
// mirrors, so bilinear lookups never bleed into a neighbour). The including file defines
// DDGI_DISTANCE (0 irradiance, 1 distance), DDGI_RES and the image uAtlas (binding 0; Vulkan 16).
#include "ddgi.glsl"
#include "ddgi_rays.glsl"

#ifdef VULKAN
#include "vk_rt_params.glsl"
#else
uniform float uHysteresis, uMaxDistance;
#endif

void main() {
  int slot = int(gl_WorkGroupID.x);
  int probe = DdgiSlotProbe(slot);
  ivec2 local = ivec2(gl_LocalInvocationID.xy);
  ivec2 interior = local - 1;
  if (interior.x < 0 || interior.x >= DDGI_RES) {
    interior.x = interior.x < 0 ? 0 : DDGI_RES - 1;
    interior.y = DDGI_RES - 1 - interior.y;
  }
  if (interior.y < 0 || interior.y >= DDGI_RES) {
    interior.y = interior.y < 0 ? 0 : DDGI_RES - 1;
    interior.x = DDGI_RES - 1 - interior.x;
  }
  interior = clamp(interior, ivec2(0), ivec2(DDGI_RES - 1));
  vec3 texelDir = DdgiOctDecode((vec2(interior) + 0.5) / float(DDGI_RES) * 2.0 - 1.0);

  vec4 sum = vec4(0.0);
  int backFaces = 0;
  for (int r = 0; r < uRaysPerProbe; ++r) {
    vec4 ray = ddgiRays[slot * uRaysPerProbe + r];
    vec3 dir = DdgiRayDir(r);
#if DDGI_DISTANCE
    float w = pow(max(dot(texelDir, dir), 0.0), 50.0);
    float dist = min(abs(ray.a), uMaxDistance);
    sum += vec4(dist * w, dist * dist * w, 0.0, w);
#else
    float w = max(dot(texelDir, dir), 0.0);
    sum += vec4(ray.rgb * w, w);
    if (ray.a < 0.0) ++backFaces;
#endif
  }
  ivec2 texel = DdgiTile(probe) * (DDGI_RES + 2) + local;
  vec4 old = imageLoad(uAtlas, texel);
#if DDGI_DISTANCE
  vec2 value = sum.w > 1e-4 ? sum.xy / sum.w : old.xy;
  imageStore(uAtlas, texel, vec4(mix(value, old.xy, uHysteresis), 0.0, 0.0));
#else
  vec3 value = sum.w > 1e-4 ? sum.xyz / sum.w : old.rgb;
  float inUse = float(backFaces) < 0.25 * float(uRaysPerProbe) ? 1.0 : 0.0;
  imageStore(uAtlas, texel, vec4(mix(value, old.rgb, uHysteresis), inUse));
#endif
}
