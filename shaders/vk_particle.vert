#version 460
// Vulkan twin of particle.vert: 6 vertices an instance (no strips), particle data, order, curves,
// lights and light clusters from the scene set's storage buffers.
// Camera-facing particle quads, 6 vertices an instance: the slot comes straight from the
// emitter's range or from its sorted order. Colour and size over the particle's life from the
// start and end values or the emitter's curve rows, flipbook cell, optional stretch along the
// screen-plane velocity, and for lit emitters the sky, the sun and the first 32 lamps in range of
// the light cluster the particle's centre is in.
#define VK_OWN_PUSH
#include "vk_common.glsl"

layout(push_constant, scalar) uniform ParticlePush {
  uint first;     // first slot, or first entry of the order when sorted
  uint sorted;
  int curveRow;   // colour row of the curves (the size row follows), -1 none
  int textureSlot;
  vec4 colorStart;
  vec4 colorEnd;
  vec4 sizes;     // start size, end size, brightness, stretch (s)
  vec4 flipbook;  // columns, rows, frames per second, lit
  vec4 extra;     // soft, near plane, far plane, -
} pp;

layout(location = 0) out vec2 vUV;
layout(location = 1) out vec2 vCorner;
layout(location = 2) out vec4 vColor;
layout(location = 3) out float vViewDepth;

vec3 ParticleLight(vec3 position) {
  vec3 light = frame.sh[0].rgb * 0.282095 * frame.params.x;
  if (frame.sunDir.w > 0.5) light += frame.sunColor.rgb * 0.25 / PI;
  vec4 clip = frame.viewProj * vec4(position, 1.0);
  if (frame.params2.x < 0.5 || clip.w <= 0.0) return light;
  uvec2 range = ClusterRange(clip.xy / clip.w * 0.5 + 0.5, dot(position - frame.cameraPos.xyz, frame.cameraForward.xyz));
  for (uint k = range.x; k < range.x + min(range.y, 32u); ++k) {
    Light lamp = lights[lightIndices[k]];
    vec3 toLamp = lamp.posRange.xyz - position;
    float d = length(toLamp);
    if (!(d < lamp.posRange.w)) continue;
    float r = d / lamp.posRange.w;
    float falloff = (1.0 - r * r * r * r) / max(d * d, 1.0);
    int type = int(lamp.params.w + 0.5);
    if (type == 1) {
      vec3 l = toLamp / max(d, 1e-4);
      falloff *= smoothstep(lamp.params.x, lamp.params.y, dot(-l, lamp.dir.xyz));
    }
    light += lamp.color.rgb * falloff * 0.25 / PI;
  }
  return light;
}

void Outside() {
  vUV = vec2(0.0);
  vCorner = vec2(0.0);
  vColor = vec4(0.0);
  vViewDepth = 0.0;
  gl_Position = vec4(2.0, 2.0, 2.0, 1.0);
}

void main() {
  uint slot = pp.sorted != 0u ? order[pp.first + uint(gl_InstanceIndex)].y : pp.first + uint(gl_InstanceIndex);
  if (slot == 0xFFFFFFFFu) {
    Outside();
    return;
  }
  vec4 positionAge = particleData[slot * 3u];
  vec4 velocityLife = particleData[slot * 3u + 1u];
  vec4 misc = particleData[slot * 3u + 2u];
  if (!(positionAge.w < velocityLife.w)) {
    Outside();
    return;
  }
  const vec2 corners[6] = vec2[6](vec2(-1, -1), vec2(1, -1), vec2(1, 1), vec2(-1, -1), vec2(1, 1), vec2(-1, 1));
  vec2 corner = corners[gl_VertexIndex % 6];

  float t = clamp(positionAge.w / max(velocityLife.w, 1e-6), 0.0, 1.0);
  vec4 color = mix(pp.colorStart, pp.colorEnd, t);
  float size = mix(pp.sizes.x, pp.sizes.y, t);
  if (pp.curveRow >= 0) {
    float x = 15.0 * t;
    uint a = uint(floor(x));
    uint b = min(a + 1u, 15u);
    float f = x - float(a);
    uint colorRow = uint(pp.curveRow) * 16u;
    uint sizeRow = colorRow + 16u;
    color = mix(curves[colorRow + a], curves[colorRow + b], f);
    size = mix(curves[sizeRow + a].x, curves[sizeRow + b].x, f);
  }
  size *= misc.z;

  // Flipbook: cells left to right, from the top down.
  float columns = max(pp.flipbook.x, 1.0);
  float rows = max(pp.flipbook.y, 1.0);
  float frames = columns * rows;
  float cellIndex = 0.0;
  if (frames > 1.0) {
    cellIndex = pp.flipbook.z > 0.0 ? floor(positionAge.w * pp.flipbook.z) : floor(t * frames);
    cellIndex = mod(cellIndex, frames);
  }
  vec2 cell = vec2(mod(cellIndex, columns), floor(cellIndex / columns));
  vUV = (cell + vec2(corner.x * 0.5 + 0.5, 0.5 - corner.y * 0.5)) / vec2(columns, rows);
  vCorner = corner;

  vec3 right = frame.camRight.xyz;
  vec3 up = frame.camUp.xyz;
  vec3 center = positionAge.xyz;
  vec3 world;
  vec2 screenVelocity = vec2(dot(velocityLife.xyz, right), dot(velocityLife.xyz, up));
  float speed = length(screenVelocity);
  if (pp.sizes.w > 0.0 && speed > 0.001) {
    vec2 along = screenVelocity / speed;
    vec3 alongAxis = right * along.x + up * along.y;
    vec3 acrossAxis = right * -along.y + up * along.x;
    world = center + alongAxis * corner.x * (size + speed * pp.sizes.w) + acrossAxis * corner.y * size;
  } else {
    float c = cos(misc.x), s = sin(misc.x);
    vec2 r = vec2(corner.x * c - corner.y * s, corner.x * s + corner.y * c);
    world = center + (right * r.x + up * r.y) * size;
  }
  if (pp.flipbook.w > 0.5) color.rgb *= ParticleLight(center);
  color.rgb *= pp.sizes.z;
  vColor = color;
  vViewDepth = dot(world - frame.cameraPos.xyz, frame.cameraForward.xyz);
  vec4 clip = frame.viewProj * vec4(world, 1.0);
  clip.z = (clip.z + clip.w) * 0.5;
  gl_Position = clip;
}
