#version 460
// Vulkan twin of volumetric.frag: lamps, light clusters, cascades and probes come from the scene set.
// Volumetric fog at the effect size: 32 steps along the view ray up to the scene (or the fog
// distance), denser near the camera, through fog that thins with height; each step is lit by
// the ambient sky (or the baked probes inside their grid), the sun through the cascades with a
// Henyey-Greenstein phase, and up to 16 lamps of the step's light cluster (as OpenGL's: a step
// is in the pixel's screen tile, so only the lamps reaching that cluster can light it). Output:
// in-scattered light (rgb) and the transmittance (a), applied as colour x a + rgb. Input 0: the
// depth buffer.
#define VK_SET 1
#define VK_OWN_PUSH
#include "vk_common.glsl"
#include "vk_post.glsl"

layout(push_constant, scalar) uniform FogPush {
  vec4 ambient;  // rgb ambient, fog density
  vec4 shape;    // base height, falloff, anisotropy, fog distance
  vec4 extra;    // lamp strength, frame number mod 1024, 0, 0
} fp;

layout(location = 0) in vec2 vUV;
layout(location = 0) out vec4 oColor;

vec3 WorldAt(vec2 uv, float depth) {
  vec4 p = frame.invViewProj * vec4(UVToNDC(uv), 2.0 * depth - 1.0, 1.0);
  return p.xyz / p.w;
}

float Phase(float cosAngle, float g) {
  float g2 = g * g;
  return (1.0 - g2) / (4.0 * PI * pow(max(1.0 + g2 - 2.0 * g * cosAngle, 1e-4), 1.5));
}

float SunVisibility(vec3 p, float viewDepth) {
  if (frame.sunColor.w < 0.5) return 1.0;
  int c = 0;
  while (c < 4 && frame.cascadeFar[c] < viewDepth) ++c;
  if (c >= 4) return 1.0;
  vec4 clip = frame.cascades[c] * vec4(p, 1.0);
  vec3 ndc = clip.xyz / clip.w;
  vec2 uv = vec2(0.5 * ndc.x + 0.5, 0.5 - 0.5 * ndc.y);
  float z = 0.5 * ndc.z + 0.5;
  if (z >= 1.0) return 1.0;
  return texture(uShadow, vec4(uv, float(c), z - 0.0005));
}

vec3 Ambient(vec3 p) {
  if (frame.probeDims.w < 0.5) return fp.ambient.rgb;
  vec3 dims = frame.probeDims.xyz;
  float spacing = frame.probeOrigin.w;
  vec3 g = (p - frame.probeOrigin.xyz) / spacing;
  vec3 outside = max(max(-g, g - (dims - 1.0)), vec3(0.0));
  float away = clamp(length(outside), 0.0, 1.0);
  ivec3 q = ivec3(clamp(round(g), vec3(0.0), dims - 1.0));
  vec3 probe = texelFetch(uProbes, q, 0).rgb * 0.282095;
  return mix(probe, fp.ambient.rgb, away);
}

void main() {
  float depth = textureLod(uIn0, vUV, 0.0).r;
  bool ortho = frame.cameraPos.w > 0.5;
  vec3 start = ortho ? WorldAt(vUV, 0.0) : frame.cameraPos.xyz;
  vec3 end = WorldAt(vUV, depth >= 1.0 ? 0.999999 : depth);
  vec3 direction = normalize(end - start);
  float distance = depth >= 1.0 ? fp.shape.w : min(length(end - start), fp.shape.w);
  float jitter = fract(52.9829189 * fract(dot(gl_FragCoord.xy + mod(fp.extra.y, 16.0) * 5.588238,
                                              vec2(0.06711056, 0.00583715))));
  float transmittance = 1.0;
  vec3 light = vec3(0.0);
  float previous = 0.0;
  bool lamps = frame.params2.x > 0.5 && fp.extra.x > 0.0;
  vec2 screen = vec2(vUV.x, 1.0 - vUV.y);
  float g = clamp(fp.shape.z, -0.95, 0.95);
  for (int i = 0; i < 32; ++i) {
    float f = (float(i) + jitter) / 32.0;
    float t = distance * f * f;
    float stepLength = t - previous;
    previous = t;
    vec3 p = start + direction * t;
    float density = fp.ambient.w * exp(-max(p.y - fp.shape.x, 0.0) / max(fp.shape.y, 0.1));
    if (density < 1e-6) continue;
    vec3 inLight = Ambient(p);
    float viewDepth = dot(p - frame.cameraPos.xyz, frame.cameraForward.xyz);
    if (frame.sunDir.w > 0.5)
      inLight += frame.sunColor.rgb * Phase(dot(direction, -frame.sunDir.xyz), g) * SunVisibility(p, viewDepth);
    uvec2 range = lamps ? ClusterRange(screen, viewDepth) : uvec2(0u);
    for (uint k = range.x; k < range.x + min(range.y, 16u); ++k) {
      Light lamp = lights[lightIndices[k]];
      vec3 toLamp = lamp.posRange.xyz - p;
      float d = length(toLamp);
      if (d > lamp.posRange.w) continue;
      float ratio = d / lamp.posRange.w;
      float falloff = (1.0 - ratio * ratio * ratio * ratio) / max(d * d, 0.04);
      if (lamp.params.w > 0.5 && lamp.params.w < 1.5)
        falloff *= smoothstep(lamp.params.x, lamp.params.y, dot(-toLamp / max(d, 1e-4), lamp.dir.xyz));
      inLight += lamp.color.rgb * falloff * fp.extra.x / (4.0 * PI);
    }
    float stepTransmittance = exp(-density * stepLength);
    light += transmittance * inLight * (1.0 - stepTransmittance);
    transmittance *= stepTransmittance;
    if (transmittance < 0.01) break;
  }
  oColor = vec4(light, transmittance);
}
