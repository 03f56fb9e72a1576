#version 450 core
// Light clusters: one invocation per cluster of the 16 x 9 x 24 grid. Lists, in light order, the
// lights whose view-space bounding sphere touches the cluster's view-space box (at most uMax),
// and stores (first index, count). A cluster's box spans its screen tile between the slice's
// near and far depths; uTan gives a perspective view's half extent at distance 1, uOrthoHalf an
// orthographic view's (the other is zero).
layout(local_size_x = 64) in;

layout(std430, binding = 1) writeonly buffer ClusterRanges { uvec2 clusterRanges[]; };
layout(std430, binding = 2) writeonly buffer LightIndices { uint lightIndices[]; };
layout(std430, binding = 10) readonly buffer Spheres { vec4 spheres[]; };

uniform int uLightCount, uMax;
uniform vec3 uDims;
uniform float uNear, uFar;
uniform vec2 uTan, uOrthoHalf;

void main() {
  uvec3 dims = uvec3(uDims);
  uint c = gl_GlobalInvocationID.x;
  if (c >= dims.x * dims.y * dims.z) return;
  uint x = c % dims.x;
  uint y = (c / dims.x) % dims.y;
  uint k = c / (dims.x * dims.y);

  float ratio = uFar / uNear;
  float zn = uNear * pow(ratio, float(k) / float(dims.z));
  float zf = uNear * pow(ratio, float(k + 1u) / float(dims.z));
  vec2 a0 = -1.0 + 2.0 * vec2(x, y) / vec2(dims.xy);
  vec2 a1 = -1.0 + 2.0 * vec2(x + 1u, y + 1u) / vec2(dims.xy);
  vec3 boxMin = vec3(min(a0 * (zn * uTan + uOrthoHalf), a0 * (zf * uTan + uOrthoHalf)), -zf);
  vec3 boxMax = vec3(max(a1 * (zn * uTan + uOrthoHalf), a1 * (zf * uTan + uOrthoHalf)), -zn);

  uint first = c * uint(uMax);
  uint count = 0u;
  for (int i = 0; i < uLightCount && count < uint(uMax); ++i) {
    vec4 sphere = spheres[i];
    vec3 d = clamp(sphere.xyz, boxMin, boxMax) - sphere.xyz;
    if (dot(d, d) <= sphere.w * sphere.w) {
      lightIndices[first + count] = uint(i);
      count += 1u;
    }
  }
  clusterRanges[c] = uvec2(first, count);
}
