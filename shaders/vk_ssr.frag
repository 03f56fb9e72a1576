#version 460
// Vulkan twin of ssr.frag, whose march differs beyond the conventions: a sine hash gives the
// per-pixel random numbers (OpenGL: an integer hash), the first depth test lies half a step out
// (OpenGL: one and a half steps), a ray past the far plane ends the march and a NaN hit colour
// reads as black. One source would change one renderer's picture. The view comes from the Frame
// block; input 3 is the environment reflection the lit pass wrote.
// Screen-space reflections at the effect size: the reflected view ray (a GGX-sampled one on
// surfaces rougher than 0.15) marched through the depth buffer in 40 growing world-space steps,
// the hit refined by 6 bisections. Output: the hit's colour and a confidence that fades near the
// screen border, on rough surfaces, for long marches and for rays towards the camera. Inputs:
// 0 HDR colour, 1 depth, 2 normal and motion, 3 environment reflection (alpha roughness).
#define VK_SET 1
#define VK_OWN_PUSH
#include "vk_common.glsl"
#include "vk_post.glsl"

layout(push_constant, scalar) uniform SsrPush { int frameNumber; } sp;

layout(location = 0) in vec2 vUV;
layout(location = 0) out vec4 oColor;

vec3 WorldAt(vec2 uv, float depth) {
  vec4 p = frame.invViewProj * vec4(UVToNDC(uv), 2.0 * depth - 1.0, 1.0);
  return p.xyz / p.w;
}

// World point to (uv, window depth).
vec3 Project(vec3 p) {
  vec4 clip = frame.curViewProj * vec4(p, 1.0);
  vec3 ndc = clip.xyz / clip.w;
  return vec3(NDCToUV(ndc.xy), 0.5 * ndc.z + 0.5);
}

float Hash(vec2 p) { return fract(sin(dot(p, vec2(12.9898, 78.233))) * 43758.5453); }

// Linear distance along the view of a world point (orthographic: along the forward axis).
float ViewDistance(vec3 p) { return dot(p - frame.cameraPos.xyz, frame.cameraForward.xyz); }

void main() {
  oColor = vec4(0.0);
  float depth = textureLod(uIn1, vUV, 0.0).r;
  float roughness = textureLod(uIn3, vUV, 0.0).a;
  if (depth >= 1.0 || roughness > 0.2) return;
  vec3 p = WorldAt(vUV, depth);
  vec3 n = OctDecode(textureLod(uIn2, vUV, 0.0).xy);
  bool ortho = frame.cameraPos.w > 0.5;
  vec3 view = ortho ? frame.cameraForward.xyz : normalize(p - frame.cameraPos.xyz);
  vec3 ray = reflect(view, n);
  vec2 seed = gl_FragCoord.xy + vec2(float(sp.frameNumber) * 7919.0, float(sp.frameNumber) * 104729.0);
  float jitter = 0.5;
  if (roughness > 0.15) {
    // A GGX half vector around the normal: rough surfaces scatter their reflection.
    float a = roughness * roughness;
    float u = Hash(seed), v = Hash(seed + 17.0);
    float phi = 2.0 * PI * u;
    float cosTheta = sqrt((1.0 - v) / (1.0 + (a * a - 1.0) * v));
    float sinTheta = sqrt(max(1.0 - cosTheta * cosTheta, 0.0));
    vec3 t = normalize(abs(n.y) < 0.99 ? cross(n, vec3(0, 1, 0)) : cross(n, vec3(1, 0, 0)));
    vec3 b = cross(n, t);
    vec3 h = normalize(t * (sinTheta * cos(phi)) + b * (sinTheta * sin(phi)) + n * cosTheta);
    vec3 sampled = reflect(view, h);
    if (dot(sampled, n) > 0.0) ray = sampled;
    jitter = Hash(seed + 41.0);
  }
  float distance = ViewDistance(p);
  float step = 0.15 + 0.01 * abs(distance);
  vec3 origin = p + n * 0.03;
  float t = step * jitter;
  float previousT = 0.0;
  int hitStep = -1;
  for (int i = 0; i < 40; ++i) {
    vec3 s = origin + ray * t;
    vec3 projected = Project(s);
    if (any(lessThan(projected.xy, vec2(0.0))) || any(greaterThan(projected.xy, vec2(1.0))) || projected.z >= 1.0)
      break;
    float sceneDepth = textureLod(uIn1, projected.xy, 0.0).r;
    if (sceneDepth < projected.z) {
      float behind = ViewDistance(s) - ViewDistance(WorldAt(projected.xy, sceneDepth));
      if (behind > 0.3 + 1.5 * step) break;  // passed behind a surface, not into it
      hitStep = i;
      break;
    }
    previousT = t;
    step *= 1.10;
    t += step;
  }
  if (hitStep < 0) return;
  float lo = previousT, hi = t;
  for (int i = 0; i < 6; ++i) {
    float mid = 0.5 * (lo + hi);
    vec3 projected = Project(origin + ray * mid);
    if (textureLod(uIn1, projected.xy, 0.0).r < projected.z) {
      hi = mid;
    } else {
      lo = mid;
    }
  }
  vec3 hit = Project(origin + ray * hi);
  vec3 hitNormal = OctDecode(textureLod(uIn2, hit.xy, 0.0).xy);
  if (dot(hitNormal, ray) > 0.2) return;  // the back of something
  vec2 border = min(hit.xy, 1.0 - hit.xy);
  float confidence = smoothstep(0.0, 0.08, min(border.x, border.y)) * (1.0 - smoothstep(0.1, 0.2, roughness)) *
                     (1.0 - float(hitStep) / 40.0) * smoothstep(-0.2, 0.2, -dot(ray, -view));
  vec3 colour = textureLod(uIn0, hit.xy, 0.0).rgb;
  if (any(isnan(colour)) || any(isinf(colour))) colour = vec3(0.0);
  oColor = vec4(colour, confidence);
}
