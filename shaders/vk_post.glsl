// Full-screen passes: their own inputs as set 0 and the helpers between UV, NDC and view space.
// UV row 0 is the top of the image.
layout(set = 0, binding = 0) uniform sampler2D uIn0;
layout(set = 0, binding = 1) uniform sampler2D uIn1;
layout(set = 0, binding = 2) uniform sampler2D uIn2;
layout(set = 0, binding = 3) uniform sampler2D uIn3;

#include "screen_uv.glsl"

// View-space position from a window depth in 0..1 and p = (P[0][0], P[1][1], P[2][2], P[3][2]).
vec3 ViewFromDepth(vec2 uv, float depth, vec4 p, bool ortho) {
  vec2 ndc = UVToNDC(uv);
  float ndcZ = 2.0 * depth - 1.0;
  if (ortho) return vec3(ndc.x / p.x, ndc.y / p.y, (ndcZ - p.w) / p.z);
  float z = -p.w / (ndcZ + p.z);
  return vec3(ndc.x * -z / p.x, ndc.y * -z / p.y, z);
}

// The inverse: a view-space position to its UV (xy) and window depth (z).
vec3 ProjectToUV(vec3 v, vec4 p, bool ortho) {
  vec3 ndc;
  if (ortho) {
    ndc = vec3(v.x * p.x, v.y * p.y, v.z * p.z + p.w);
  } else {
    float w = -v.z;
    ndc = vec3(v.x * p.x / w, v.y * p.y / w, (v.z * p.z + p.w) / w);
  }
  return vec3(NDCToUV(ndc.xy), 0.5 * ndc.z + 0.5);
}
