#version 450 core
// Volumetric height fog with light shafts, marched at half resolution from the camera to the
// scene depth: 32 steps bunched towards the camera, each lit by the ambient sky, the sun through
// its shadow cascades (Henyey-Greenstein phase) and up to 16 lamps of the pixel's light cluster,
// integrated per step so the result conserves energy. Output: in-scattered light and the
// transmittance left. Units: 0 scene depth, 5 the sun's cascades.
in vec2 vUV;
out vec4 oColor;

struct GpuLight {
  vec4 positionRadius;
  vec4 color;
  vec4 direction;
  vec4 params;  // (cos outer, cos inner) or (half width, half height); first shadow tile; type
  vec4 axis;    // area width axis, w = 1 for a disk
};
layout(std430, binding = 0) readonly buffer Lights { GpuLight lights[]; };
layout(std430, binding = 1) readonly buffer ClusterRanges { uvec2 clusterRanges[]; };
layout(std430, binding = 2) readonly buffer LightIndices { uint lightIndices[]; };

layout(binding = 0) uniform sampler2D uDepth;
layout(binding = 5) uniform sampler2DShadow uShadowMap;

uniform mat4 uInvViewProj;
uniform vec3 uCameraPos;
uniform vec3 uCameraForward;
uniform int uOrtho;
uniform int uFrame;
uniform int uStill;
uniform int uHasSun;
uniform vec3 uSunDir;
uniform vec3 uSunColor;
uniform vec4 uCascadeSplits;
uniform vec3 uAmbient;
uniform float uDensity;
uniform float uBaseHeight;
uniform float uFalloff;
uniform float uAnisotropy;
uniform float uMaxDistance;
uniform float uLightScale;
uniform vec3 uClusterDims;
uniform float uClusterNear;
uniform float uClusterScale;
  uniform mat4 uCascadeMatrix[4];

const float PI = 3.14159265;

vec3 Unproject(vec2 uv, float depth) {
  vec4 p = uInvViewProj * vec4(vec3(uv, depth) * 2.0 - 1.0, 1.0);
  return p.xyz / p.w;
}

float InterleavedNoise(vec2 pixel) { return fract(52.9829189 * fract(dot(pixel, vec2(0.06711056, 0.00583715)))); }

float SunVisibility(vec3 p) {
  float depth = dot(p - uCameraPos, uCameraForward);
  for (int c = 0; c < 4; ++c) {
    if (depth < uCascadeSplits[c]) {
      vec4 clip = uCascadeMatrix[c] * vec4(p, 1.0);
      vec3 s = clip.xyz / clip.w * 0.5 + 0.5;
      if (any(lessThan(s, vec3(0.0))) || any(greaterThan(s, vec3(1.0)))) return 1.0;
      vec2 offset = vec2(c % 2, c / 2) * 0.5;
      return texture(uShadowMap, vec3(offset + s.xy * 0.5, s.z - 0.0005));
    }
  }
  return 1.0;
}

vec3 Lamps(vec3 p, uint cluster) {
  vec3 sum = vec3(0.0);
  uvec2 range = clusterRanges[cluster];
  uint count = min(range.y, 16u);
  for (uint i = range.x; i < range.x + count; ++i) {
    GpuLight light = lights[lightIndices[i]];
    vec3 toLight = light.positionRadius.xyz - p;
    float d = length(toLight);
    if (d > light.positionRadius.w) continue;
    float ratio = d / light.positionRadius.w;
    float attenuation = (1.0 - ratio * ratio * ratio * ratio) / max(d * d, 0.04);
    vec3 l = toLight / max(d, 1e-4);
    if (light.params.w > 1.5) {
      attenuation *= max(dot(-l, light.direction.xyz), 0.0);
    } else if (light.params.w > 0.5) {
      attenuation *= smoothstep(light.params.x, light.params.y, dot(-l, light.direction.xyz));
    }
    sum += light.color.rgb * attenuation;
  }
  return sum * uLightScale / (4.0 * PI);
}

void main() {
  float depth = texture(uDepth, vUV).r;
  vec3 origin = uOrtho == 1 ? Unproject(vUV, 0.0) : uCameraPos;
  vec3 end = Unproject(vUV, min(depth, 1.0));
  vec3 ray = uOrtho == 1 ? uCameraForward : normalize(end - origin);
  float distanceToSurface = length(end - origin);
  float rayLength = depth >= 1.0 ? uMaxDistance : min(distanceToSurface, uMaxDistance);

  float g = uAnisotropy;
  float cosAngle = dot(ray, -uSunDir);
  float phase = (1.0 - g * g) / (4.0 * PI * pow(max(1.0 + g * g - 2.0 * g * cosAngle, 1e-4), 1.5));
  float jitter = InterleavedNoise(gl_FragCoord.xy + (uStill == 1 ? 0.0 : float(uFrame % 16) * 5.588238));

  vec2 screen = clamp(vUV, 0.0, 0.9999);
  uvec2 cell = uvec2(screen * uClusterDims.xy);

  vec3 inScattered = vec3(0.0);
  float transmittance = 1.0;
  float previousT = 0.0;
  for (int i = 0; i < 32; ++i) {
    float f = (float(i) + jitter) / 32.0;
    float t = rayLength * f * f;
    float stepLength = t - previousT;
    previousT = t;
    vec3 p = origin + ray * t;
    float density = uDensity * exp(-max(p.y - uBaseHeight, 0.0) / max(uFalloff, 0.1));
    if (density < 1e-6) continue;
    vec3 light = uAmbient;
    if (uHasSun == 1) light += uSunColor * phase * SunVisibility(p);
    if (uLightScale > 0.0 && uClusterDims.x > 0.0) {
      float viewDepth = dot(p - uCameraPos, uCameraForward);
      float slice = clamp(log(max(viewDepth, uClusterNear) / uClusterNear) * uClusterScale, 0.0, uClusterDims.z - 1.0);
      uint cluster = (uint(slice) * uint(uClusterDims.y) + cell.y) * uint(uClusterDims.x) + cell.x;
      light += Lamps(p, cluster);
    }
    float stepTransmittance = exp(-density * stepLength);
    inScattered += transmittance * light * (1.0 - stepTransmittance);
    transmittance *= stepTransmittance;
    if (transmittance < 0.01) break;
  }
  oColor = vec4(inScattered, transmittance);
}
