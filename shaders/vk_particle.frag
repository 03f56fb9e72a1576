#version 460
// Particle colour into the first of the four targets. Minimal until the particle pass comes.
#define VK_OWN_PUSH
#include "vk_common.glsl"

layout(push_constant, scalar) uniform ParticlePush {
  uint firstSlot;
  uint sorted;
  uint curveRow;
  int textureSlot;
  vec4 startColor;
  vec4 endColor;
  vec4 sizes;
  vec4 flipbook;
  vec4 soft;
} pp;

layout(location = 0) in vec2 vUV;
layout(location = 1) in vec4 vColor;
layout(location = 0) out vec4 oColor;
layout(location = 1) out vec4 oNormalMotion;
layout(location = 2) out vec4 oReflection;
layout(location = 3) out vec4 oReflectionWeight;

void main() {
  vec4 color = vColor;
  if (pp.textureSlot >= 0) color *= texture(uTextures[nonuniformEXT(pp.textureSlot)], vUV);
  else color.a *= clamp(1.0 - length(vUV * 2.0 - 1.0), 0.0, 1.0);
  oColor = color;
  oNormalMotion = vec4(0.0);
  oReflection = vec4(0.0);
  oReflectionWeight = vec4(0.0);
}
