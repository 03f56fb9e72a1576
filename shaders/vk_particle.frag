#version 460
// Vulkan twin of particle.frag: the texture is a bindless slot.
// Particle colour into the lit colour: the emitter's texture or a soft round dot, times the
// particle's colour; soft particles fade where they meet the scene's depth, and pixels left
// nearly clear are demoted.
#define VK_OWN_PUSH
#include "vk_common.glsl"

layout(push_constant, scalar) uniform ParticlePush {
  uint first;
  uint sorted;
  int curveRow;
  int textureSlot;
  vec4 colorStart;
  vec4 colorEnd;
  vec4 sizes;
  vec4 flipbook;
  vec4 extra;  // soft, near plane, far plane, -
} pp;

layout(location = 0) in vec2 vUV;
layout(location = 1) in vec2 vCorner;
layout(location = 2) in vec4 vColor;
layout(location = 3) in float vViewDepth;
layout(location = 0) out vec4 oColor;

// View depth of a depth-buffer value (0..1 from -1..1 clip depth).
float LinearDepth(float d) {
  float near = pp.extra.y, far = pp.extra.z;
  if (frame.cameraPos.w > 0.5) return near + d * (far - near);
  float z = d * 2.0 - 1.0;
  return 2.0 * near * far / (far + near - z * (far - near));
}

void main() {
  vec4 color = pp.textureSlot >= 0 ? texture(uTextures[nonuniformEXT(pp.textureSlot)], vUV)
                                   : vec4(1.0, 1.0, 1.0, smoothstep(1.0, 0.2, length(vCorner)));
  color *= vColor;
  if (pp.extra.x > 0.5) {
    float scene = LinearDepth(texelFetch(uSceneDepth, ivec2(gl_FragCoord.xy), 0).r);
    color.a *= clamp((scene - vViewDepth) * 2.0, 0.0, 1.0);
  }
  if (color.a < 0.003) demote;
  oColor = color;
}
