#version 450 core
// GPU particles: one camera-facing quad per particle slot (a 4-vertex strip per instance), dead
// slots outside the clip volume. Colour and size over the particle's life from the start and end
// values or the emitter's curve rows, flipbook cell, optional stretch along the screen-plane
// velocity, and for lit emitters the sky (or the level's light probes inside their grid), the sun and
// the first 32 lamps of its light cluster.
layout(location = 0) in vec2 aCorner;

layout(location = 0) out vec2 vUV;
layout(location = 1) out vec2 vCorner;
layout(location = 2) out vec4 vColor;
layout(location = 3) out float vViewDepth;

struct Particle {
  vec4 positionAge;
  vec4 velocityLife;
  vec4 misc;
};
struct GpuLight {
  vec4 positionRadius;
  vec4 color;
  vec4 direction;
  vec4 params;  // (cos outer, cos inner) or (half width, half height); first shadow tile; type
  vec4 axis;
};
layout(std430, binding = 0) readonly buffer Lights { GpuLight lights[]; };
layout(std430, binding = 1) readonly buffer ClusterRanges { uvec2 clusterRanges[]; };
layout(std430, binding = 2) readonly buffer LightIndices { uint lightIndices[]; };
layout(std430, binding = 12) readonly buffer Particles { Particle particles[]; };
layout(std430, binding = 15) readonly buffer Order { uvec2 order[]; };

layout(binding = 2) uniform sampler2D uCurves;

uniform mat4 uViewProj;
uniform vec3 uCamRight;
uniform vec3 uCamUp;
uniform vec3 uCameraPos;
uniform vec3 uCameraForward;
uniform vec2 uScreenSize;
uniform uint uFirst;
uniform int uSorted;
uniform vec4 uColorStart;
uniform vec4 uColorEnd;
uniform int uCurveRow;
uniform int uCurveRows;
uniform vec3 uFlipbook;  // columns, rows, frames per second
uniform float uStretch;
uniform vec2 uSize;
uniform float uBrightness;
uniform int uLit;
uniform float uIBL;
uniform int uHasSun;
uniform vec3 uSunDir;
uniform vec3 uSunColor;
uniform vec3 uClusterDims;
uniform float uClusterNear;
uniform float uClusterScale;
uniform vec3 uSH[9];

#include "light_probes.glsl"

const float PI = 3.14159265359;

// The probes' first coefficient, sampled as the lit surfaces sample the grid (visibility included).
vec3 ProbeL0(vec3 p) {
  vec3 c[9];
  ProbeSH(p, c);
  return c[0];
}

bool InsideProbes(vec3 p) {
  vec3 g = (p - uProbeOrigin) / uProbeSpacing;
  return all(greaterThanEqual(g, vec3(0.0))) && all(lessThanEqual(g, uProbeDims - 1.0));
}

vec3 Light(vec3 position, vec4 clip) {
  vec3 light = uHasProbes == 1 && InsideProbes(position) ? ProbeL0(position) * 0.282095
                                                         : uSH[0] * 0.282095 * uIBL;
  if (uHasSun == 1) light += uSunColor * 0.25 / PI;
  if (uClusterDims.x > 0.0 && clip.w > 0.0) {
    vec2 screen = clamp(clip.xy / clip.w * 0.5 + 0.5, 0.0, 0.9999);
    float viewDepth = dot(position - uCameraPos, uCameraForward);
    float slice = clamp(log(max(viewDepth, uClusterNear) / uClusterNear) * uClusterScale, 0.0, uClusterDims.z - 1.0);
    uvec2 cell = uvec2(screen * uClusterDims.xy);
    uint clusterIndex = (uint(slice) * uint(uClusterDims.y) + cell.y) * uint(uClusterDims.x) + cell.x;
    uvec2 range = clusterRanges[clusterIndex];
    uint count = min(range.y, 32u);
    for (uint i = range.x; i < range.x + count; ++i) {
      GpuLight lamp = lights[lightIndices[i]];
      vec3 toLamp = lamp.positionRadius.xyz - position;
      float d = length(toLamp);
      if (d > lamp.positionRadius.w) continue;
      float ratio = d / lamp.positionRadius.w;
      float falloff = (1.0 - ratio * ratio * ratio * ratio) / max(d * d, 1.0);
      vec3 l = toLamp / max(d, 1e-4);
      if (lamp.params.w > 1.5) {
        if (dot(-l, lamp.direction.xyz) <= 0.0) continue;  // area lights light their front only
      } else if (lamp.params.w > 0.5) {
        falloff *= smoothstep(lamp.params.x, lamp.params.y, dot(-l, lamp.direction.xyz));
      }
      light += lamp.color.rgb * falloff * 0.25 / PI;
    }
  }
  return light;
}

void main() {
  uint slot = uSorted == 1 ? order[uFirst + uint(gl_InstanceID)].y : uFirst + uint(gl_InstanceID);
  vCorner = aCorner;
  vUV = vec2(0.0);
  vColor = vec4(0.0);
  vViewDepth = 0.0;
  if (slot == 0xFFFFFFFFu) {
    gl_Position = vec4(2.0, 2.0, 2.0, 1.0);
    return;
  }
  Particle p = particles[slot];
  if (!(p.positionAge.w < p.velocityLife.w)) {
    gl_Position = vec4(2.0, 2.0, 2.0, 1.0);
    return;
  }
  float t = clamp(p.positionAge.w / max(p.velocityLife.w, 1e-6), 0.0, 1.0);
  vec4 color = mix(uColorStart, uColorEnd, t);
  float size = mix(uSize.x, uSize.y, t);
  if (uCurveRow >= 0) {
    float x = (15.0 * t + 0.5) / 16.0;
    color = texture(uCurves, vec2(x, (float(uCurveRow) + 0.5) / float(uCurveRows)));
    size = texture(uCurves, vec2(x, (float(uCurveRow) + 1.5) / float(uCurveRows))).r;
  }
  size *= p.misc.z;

  // Flipbook: cells left to right, top down.
  float columns = max(uFlipbook.x, 1.0);
  float rows = max(uFlipbook.y, 1.0);
  float frames = max(columns * rows, 1.0);
  float frame = uFlipbook.z > 0.0 ? floor(p.positionAge.w * uFlipbook.z) : floor(t * frames);
  frame = mod(frame, frames);
  vec2 cell = vec2(mod(frame, columns), floor(frame / columns));
  vUV = (cell + vec2(aCorner.x * 0.5 + 0.5, 0.5 - aCorner.y * 0.5)) / vec2(columns, rows);

  vec3 center = p.positionAge.xyz;
  vec3 world;
  vec2 screenVelocity = vec2(dot(p.velocityLife.xyz, uCamRight), dot(p.velocityLife.xyz, uCamUp));
  float speed = length(screenVelocity);
  if (uStretch > 0.0 && speed > 0.001) {
    vec2 along = screenVelocity / speed;
    vec3 alongAxis = uCamRight * along.x + uCamUp * along.y;
    vec3 acrossAxis = uCamRight * -along.y + uCamUp * along.x;
    world = center + alongAxis * aCorner.x * (size + speed * uStretch) + acrossAxis * aCorner.y * size;
  } else {
    float c = cos(p.misc.x), s = sin(p.misc.x);
    vec2 r = vec2(aCorner.x * c - aCorner.y * s, aCorner.x * s + aCorner.y * c);
    world = center + (uCamRight * r.x + uCamUp * r.y) * size;
  }
  vec4 clip = uViewProj * vec4(world, 1.0);
  if (uLit == 1) color.rgb *= Light(center, uViewProj * vec4(center, 1.0));
  color.rgb *= uBrightness;
  vColor = color;
  vViewDepth = dot(world - uCameraPos, uCameraForward);
  gl_Position = clip;
}
