// GI probe addressing and sampling, shared by the probe shaders and the lit passes. Probe i =
// x + nx (y + ny z) sits at origin + (x, y, z) spacing plus its offset; its atlas tile is
// (i mod columns, i / columns): 10 x 10 texels of irradiance (8 x 8 and a border), 18 x 18 of
// distance (16 x 16 and a border). Irradiance texels hold light as irradiance / pi and, in alpha,
// whether the probe is in use; distance texels the mean and mean squared distance.
#if defined(VULKAN) && defined(DDGI_FROM_FRAME)
// Vulkan's lit passes: the atlases at scene bindings 22 to 24 (vk_common.glsl), the grid in the
// Frame block.
#define uDdgi int(frame.ddgiOrigin.w)
#define uDdgiColumns int(frame.ddgiSpacing.w)
#define uDdgiOrigin frame.ddgiOrigin.xyz
#define uDdgiSpacing frame.ddgiSpacing.xyz
#define uDdgiCounts frame.ddgiCounts.xyz
#define uDdgiIrrSize frame.ddgiSizes.xy
#define uDdgiDistSize frame.ddgiSizes.zw
#elif defined(VULKAN)
#include "vk_rt_params.glsl"
layout(binding = 9) uniform sampler2D uDdgiIrradiance;
layout(binding = 15) uniform sampler2D uDdgiDistance;
layout(binding = 13) uniform sampler2D uDdgiOffsets;
#else
layout(binding = 9) uniform sampler2D uDdgiIrradiance;
layout(binding = 15) uniform sampler2D uDdgiDistance;
layout(binding = 16) uniform sampler2D uDdgiOffsets;

uniform int uDdgi, uDdgiColumns;
uniform vec3 uDdgiOrigin, uDdgiSpacing;
uniform ivec3 uDdgiCounts;
uniform vec2 uDdgiIrrSize, uDdgiDistSize;
#endif

float DdgiSign(float v) { return v >= 0.0 ? 1.0 : -1.0; }

// Octahedral mapping with the poles up and down (Y).
vec2 DdgiOctEncode(vec3 n) {
  n /= abs(n.x) + abs(n.y) + abs(n.z);
  vec2 p = n.xz;
  if (n.y < 0.0) p = (1.0 - abs(p.yx)) * vec2(DdgiSign(p.x), DdgiSign(p.y));
  return p;
}

vec3 DdgiOctDecode(vec2 p) {
  vec3 n = vec3(p.x, 1.0 - abs(p.x) - abs(p.y), p.y);
  if (n.y < 0.0) n.xz = (1.0 - abs(n.zx)) * vec2(DdgiSign(n.x), DdgiSign(n.z));
  return normalize(n);
}

ivec2 DdgiTile(int i) { return ivec2(i % uDdgiColumns, i / uDdgiColumns); }

int DdgiIndex(ivec3 c) { return c.x + uDdgiCounts.x * (c.y + uDdgiCounts.y * c.z); }

vec3 DdgiGridPosition(ivec3 c) { return uDdgiOrigin + vec3(c) * uDdgiSpacing; }

vec3 DdgiOffset(int i) { return texelFetch(uDdgiOffsets, DdgiTile(i), 0).xyz; }

ivec3 DdgiCoord(int i) {
  return ivec3(i % uDdgiCounts.x, (i / uDdgiCounts.x) % uDdgiCounts.y, i / (uDdgiCounts.x * uDdgiCounts.y));
}

vec2 DdgiAtlasUV(int i, vec3 dir, float res, vec2 atlasSize) {
  vec2 tile = vec2(DdgiTile(i)) * (res + 2.0) + 1.0;
  return (tile + (DdgiOctEncode(dir) * 0.5 + 0.5) * res) / atlasSize;
}

// Light arriving at P around the normal N (irradiance / pi) from the eight probes around it,
// weighted by position, facing and what each probe can see; w 0 where no probe sees the point.
vec4 DdgiIrradiance(vec3 P, vec3 N, vec3 V) {
  float minSpacing = min(uDdgiSpacing.x, min(uDdgiSpacing.y, uDdgiSpacing.z));
  vec3 p = P + (N * 0.2 + V * 0.8) * (0.3 * minSpacing);
  vec3 rel = (p - uDdgiOrigin) / uDdgiSpacing;
  ivec3 base = clamp(ivec3(floor(rel)), ivec3(0), uDdgiCounts - 2);
  vec3 alpha = clamp(rel - vec3(base), 0.0, 1.0);
  vec3 sum = vec3(0.0);
  float sumW = 0.0;
  for (int k = 0; k < 8; ++k) {
    ivec3 off = ivec3(k & 1, (k >> 1) & 1, (k >> 2) & 1);
    ivec3 pc = clamp(base + off, ivec3(0), uDdgiCounts - 1);
    int i = DdgiIndex(pc);
    vec3 probe = DdgiGridPosition(pc) + DdgiOffset(i);
    vec3 tri = mix(1.0 - alpha, alpha, vec3(off));
    float w = tri.x * tri.y * tri.z;
    vec3 dir = normalize(probe - P);
    float facing = (dot(dir, N) + 1.0) * 0.5;
    w *= facing * facing + 0.2;
    // What the probe sees towards the point: its distance map in the probe-to-point direction.
    vec3 toPoint = p - probe;
    float dp = length(toPoint);
    vec2 m = textureLod(uDdgiDistance, DdgiAtlasUV(i, dp > 0.0 ? toPoint / dp : N, 16.0, uDdgiDistSize), 0.0).rg;
    if (dp > m.x) {
      float variance = abs(m.y - m.x * m.x);
      float diff = dp - m.x;
      w *= max(pow(variance / (variance + diff * diff), 3.0), 0.0);
    }
    vec4 irr = textureLod(uDdgiIrradiance, DdgiAtlasUV(i, N, 8.0, uDdgiIrrSize), 0.0);
    w *= irr.a;
    w = max(w, 0.0);
    sum += sqrt(max(irr.rgb, vec3(0.0))) * w;
    sumW += w;
  }
  if (sumW < 1e-5) return vec4(0.0);
  vec3 e = sum / sumW;
  return vec4(e * e, 1.0);
}
