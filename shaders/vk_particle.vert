#version 460
// Camera-facing particle quads, 6 vertices an instance. Minimal until the particle pass comes.
#define VK_OWN_PUSH
#include "vk_common.glsl"

layout(push_constant, scalar) uniform ParticlePush {
  uint firstSlot;
  uint sorted;
  uint curveRow;
  int textureSlot;
  vec4 startColor;
  vec4 endColor;
  vec4 sizes;       // start size, end size, brightness, stretch
  vec4 flipbook;    // columns, rows, frames per second, lit
  vec4 soft;        // soft flag, near plane, far plane, -
} pp;

layout(location = 0) out vec2 vUV;
layout(location = 1) out vec4 vColor;

void main() {
  uint slot = pp.sorted != 0u ? order[pp.firstSlot + gl_InstanceIndex].y : pp.firstSlot + gl_InstanceIndex;
  vec4 p0 = particleData[slot * 3u];
  const vec2 corners[6] = vec2[6](vec2(-1, -1), vec2(1, -1), vec2(1, 1), vec2(-1, -1), vec2(1, 1), vec2(-1, 1));
  vec2 c = corners[gl_VertexIndex % 6];
  float size = pp.sizes.x;
  vec3 world = p0.xyz + (frame.camRight.xyz * c.x + frame.camUp.xyz * c.y) * size;
  vUV = c * 0.5 + 0.5;
  vColor = pp.startColor;
  vec4 clip = frame.viewProj * vec4(world, 1.0);
  clip.z = (clip.z + clip.w) * 0.5;
  gl_Position = clip;
}
