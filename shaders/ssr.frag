#version 450 core
// Screen-space reflections, traced at half resolution: a world-space march along the reflected
// ray (growing steps, then bisection at the crossing) against the scene depth. Rough surfaces
// (0.15 .. 0.2) jitter the ray by a GGX half vector; rougher ones keep the environment's steady
// reflection. Output: the colour where the ray hits and a confidence (0 nothing found).
// A NaN or infinite hit colour reads as black, so one bad pixel does not spread through the
// denoiser. Units: 0 scene colour, 1 scene depth, 2 normal + motion, 3 specular + roughness.
in vec2 vUV;
out vec4 oColor;

layout(binding = 0) uniform sampler2D uColor;
layout(binding = 1) uniform sampler2D uDepth;
layout(binding = 2) uniform sampler2D uNormalMotion;
layout(binding = 3) uniform sampler2D uSpecular;

#include "screen_uv.glsl"
#include "camera_matrices.glsl"

// Vulkan's dialect rewrite makes it the push block (vk/passes/ReflectionPass.cpp).
uniform int uFrame;

#ifndef VULKAN
// Vulkan's common include has the same decode.
vec3 OctDecode(vec2 e) {
  vec3 n = vec3(e, 1.0 - abs(e.x) - abs(e.y));
  if (n.z < 0.0) n.xy = (1.0 - abs(n.yx)) * vec2(n.x >= 0.0 ? 1.0 : -1.0, n.y >= 0.0 ? 1.0 : -1.0);
  return normalize(n);
}
#endif

vec3 WorldAt(vec2 uv, float depth) {
  vec4 p = uInvViewProj * vec4(UVToNDC(uv), depth * 2.0 - 1.0, 1.0);
  return p.xyz / p.w;
}

vec2 Random(uvec2 pixel, uint frame) {
  uvec2 v = pixel + uvec2(frame * 7919u, frame * 104729u);
  v = v * 1664525u + 1013904223u;
  v.x += v.y * 1664525u;
  v.y += v.x * 1664525u;
  v ^= v >> 16u;
  v.x += v.y * 1664525u;
  v.y += v.x * 1664525u;
  v ^= v >> 16u;
  return vec2(v >> 8u) / 16777216.0;
}

void main() {
  oColor = vec4(0.0);
  float depth = texture(uDepth, vUV).r;
  float roughness = texture(uSpecular, vUV).a;
  if (depth >= 1.0 || roughness > 0.2) return;
  vec3 P = WorldAt(vUV, depth);
  vec3 N = OctDecode(texture(uNormalMotion, vUV).xy);
  vec3 view = uOrtho == 1 ? uCameraForward : normalize(P - uCameraPos);

  vec2 xi = Random(uvec2(gl_FragCoord.xy), uint(uFrame));
  vec3 ray = reflect(view, N);
  bool rough = roughness > 0.15;
  if (rough) {
    float a = roughness * roughness;
    float phi = 6.2831853 * xi.x;
    float cosTheta = sqrt((1.0 - xi.y) / (1.0 + (a * a - 1.0) * xi.y));
    float sinTheta = sqrt(max(1.0 - cosTheta * cosTheta, 0.0));
    vec3 up = abs(N.y) < 0.99 ? vec3(0.0, 1.0, 0.0) : vec3(1.0, 0.0, 0.0);
    vec3 T = normalize(cross(up, N));
    vec3 B = cross(N, T);
    vec3 H = normalize(T * cos(phi) * sinTheta + B * sin(phi) * sinTheta + N * cosTheta);
    vec3 jittered = reflect(view, H);
    if (dot(jittered, N) > 0.0) ray = jittered;
  }

  float stepLength = 0.15 + 0.01 * dot(P - uCameraPos, uCameraForward);
  vec3 position = P + N * 0.03 + ray * stepLength * (rough ? xi.x : 0.5);
  vec3 lastInFront = position;
  for (int i = 0; i < 40; ++i) {
    position += ray * stepLength;
    stepLength *= 1.10;
    vec4 clip = uViewProj * vec4(position, 1.0);
    if (clip.w <= 0.0) return;
    vec3 ndc = clip.xyz / clip.w;
    vec2 uv = NDCToUV(ndc.xy);
    if (any(lessThan(uv, vec2(0.0))) || any(greaterThan(uv, vec2(1.0)))) return;
    float sceneDepth = texture(uDepth, uv).r;
    if (sceneDepth >= 1.0 || ndc.z * 0.5 + 0.5 <= sceneDepth) {
      lastInFront = position;
      continue;
    }
    vec3 surface = WorldAt(uv, sceneDepth);
    float behind = dot(position - surface, uOrtho == 1 ? uCameraForward : normalize(position - uCameraPos));
    if (behind > 0.3 + 1.5 * stepLength) return;
    vec3 lo = lastInFront, hi = position;
    vec2 hitUV = uv;
    for (int b = 0; b < 6; ++b) {
      vec3 mid = (lo + hi) * 0.5;
      vec4 c = uViewProj * vec4(mid, 1.0);
      vec2 muv = NDCToUV(c.xy / c.w);
      float d = texture(uDepth, muv).r;
      if (c.z / c.w * 0.5 + 0.5 > d) {
        hi = mid;
        hitUV = muv;
      } else {
        lo = mid;
      }
    }
    vec3 hitNormal = OctDecode(texture(uNormalMotion, hitUV).xy);
    if (dot(hitNormal, ray) > 0.2) return;
    vec2 edge = min(hitUV, 1.0 - hitUV);
    float confidence = smoothstep(0.0, 0.08, min(edge.x, edge.y)) * (1.0 - smoothstep(0.1, 0.2, roughness)) *
                       (1.0 - float(i) / 40.0) * smoothstep(-0.2, 0.2, -dot(ray, -view));
    vec3 colour = texture(uColor, hitUV).rgb;
    if (any(isnan(colour)) || any(isinf(colour))) colour = vec3(0.0);
    oColor = vec4(colour, confidence);
    return;
  }
}
