#version 450 core
// Ambient occlusion at half resolution from the depth pre-pass: 16 golden-angle hemisphere
// samples around the normal rebuilt from depth, with a bias that grows with distance so flat
// ground far away does not occlude itself in bands. Output: 1 unoccluded, 0 fully occluded.
// Depth is read texel by texel: a half-resolution pixel centre lies exactly between four depth
// texels, where a filtered or nearest read picks rows inconsistently.
in vec2 vUV;
out vec4 oColor;

layout(binding = 0) uniform sampler2D uDepth;

#include "screen_uv.glsl"

// In this order Vulkan's dialect rewrite makes them its push block
// (vk/passes/AmbientOcclusionPass.cpp). Two matrices would not fit there, so Vulkan pushes the
// projection's four terms and whether it is orthographic, and inverts the projection here.
#ifdef VULKAN
uniform vec4 uProjTerms;  // P[0][0], P[1][1], P[2][2], P[3][2]
#else
  uniform mat4 uProj, uInvProj;
#endif
uniform vec2 uTexel;
uniform float uRadius, uIntensity;
#ifdef VULKAN
uniform int uOrtho;

bool Orthographic() { return uOrtho != 0; }

vec3 ViewFromNDC(vec3 ndc) {
  vec4 p = uProjTerms;
  if (Orthographic()) return vec3(ndc.x / p.x, ndc.y / p.y, (ndc.z - p.w) / p.z);
  float z = -p.w / (ndc.z + p.z);
  return vec3(ndc.x * -z / p.x, ndc.y * -z / p.y, z);
}

vec4 ClipOf(vec3 v) {
  vec4 p = uProjTerms;
  return vec4(v.x * p.x, v.y * p.y, v.z * p.z + p.w, Orthographic() ? 1.0 : -v.z);
}
#else
// An orthographic projection keeps w at 1.
bool Orthographic() { return uProj[2][3] == 0.0; }

vec3 ViewFromNDC(vec3 ndc) {
  vec4 p = uInvProj * vec4(ndc, 1.0);
  return p.xyz / p.w;
}

vec4 ClipOf(vec3 v) { return uProj * vec4(v, 1.0); }
#endif

ivec2 DepthSize() { return textureSize(uDepth, 0); }

vec3 ViewPosAt(ivec2 texel) {
  texel = clamp(texel, ivec2(0), DepthSize() - 1);
  float d = texelFetch(uDepth, texel, 0).r;
  vec2 uv = (vec2(texel) + 0.5) * uTexel;
  return ViewFromNDC(vec3(UVToNDC(uv), d * 2.0 - 1.0));
}

void main() {
  ivec2 centre = ivec2(vUV / uTexel);
  float depth = texelFetch(uDepth, clamp(centre, ivec2(0), DepthSize() - 1), 0).r;
  if (depth >= 1.0) {
    oColor = vec4(1.0);
    return;
  }
  vec3 P = ViewPosAt(centre);
  // Each axis takes the neighbour whose view z changes least, so edges do not bend the normal.
  vec3 right = ViewPosAt(centre + ivec2(1, 0)) - P;
  vec3 left = P - ViewPosAt(centre - ivec2(1, 0));
  vec3 up = ViewPosAt(centre + ivec2(0, 1)) - P;
  vec3 down = P - ViewPosAt(centre - ivec2(0, 1));
  vec3 dx = abs(right.z) < abs(left.z) ? right : left;
  vec3 dy = abs(up.z) < abs(down.z) ? up : down;
  vec3 N = normalize(cross(dx, dy));
  // Towards the viewer: an orthographic one looks along -z everywhere, so the direction to the
  // view origin would turn normals away from it off the centre of the screen.
  if (dot(N, Orthographic() ? vec3(0.0, 0.0, 1.0) : -P) < 0.0) N = -N;

  float angle = fract(sin(dot(gl_FragCoord.xy, vec2(12.9898, 78.233))) * 43758.5453) * 6.2831853;
  vec3 helper = abs(N.z) < 0.999 ? vec3(0.0, 0.0, 1.0) : vec3(1.0, 0.0, 0.0);
  vec3 T0 = normalize(cross(helper, N));
  vec3 B0 = cross(N, T0);
  vec3 T = T0 * cos(angle) + B0 * sin(angle);
  vec3 B = cross(N, T);

  float occlusion = 0.0;
  for (int i = 0; i < 16; ++i) {
    float f = float(i) + 0.5;
    float r = sqrt(f / 16.0);
    float a = f * 2.3999632;
    vec3 d = vec3(r * cos(a), r * sin(a), sqrt(max(1.0 - r * r, 0.0)));
    vec3 dir = T * d.x + B * d.y + N * d.z;
    float scale = mix(0.15, 1.0, (f / 16.0) * (f / 16.0));
    vec3 S = P + dir * uRadius * scale;
    vec4 clip = ClipOf(S);
    if (clip.w <= 0.0) continue;
    vec2 uv = NDCToUV(clip.xy / clip.w);
    if (any(lessThan(uv, vec2(0.0))) || any(greaterThan(uv, vec2(1.0)))) continue;
    float sceneZ = ViewPosAt(ivec2(uv / uTexel)).z;
    float range = smoothstep(0.0, 1.0, uRadius / max(abs(P.z - sceneZ), 1e-4));
    if (sceneZ >= S.z + 0.02 + 0.006 * abs(P.z)) occlusion += range;
  }
  float ao = pow(clamp(1.0 - occlusion / 16.0, 0.0, 1.0), uIntensity);
  oColor = vec4(ao, ao, ao, 1.0);
}
