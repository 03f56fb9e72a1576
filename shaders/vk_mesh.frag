#version 460
// The lit surface into the four colour targets. Minimal until the main pass comes: base colour
// and emission, normal and motion, no reflections.
#include "vk_common.glsl"

layout(location = 0) in vec3 vWorldPos;
layout(location = 1) in vec3 vNormal;
layout(location = 2) in vec2 vUV;
layout(location = 3) in vec4 vTangent;
layout(location = 4) in vec2 vUV2;
layout(location = 5) in vec4 vCurClip;
layout(location = 6) in vec4 vPrevClip;
layout(location = 7) flat in uint vMaterial;

layout(location = 0) out vec4 oColor;
layout(location = 1) out vec4 oNormalMotion;
layout(location = 2) out vec4 oReflection;
layout(location = 3) out vec4 oReflectionWeight;

void main() {
  Material m = materials[vMaterial];
  vec4 base = m.baseColor;
  if (m.tex.x >= 0) base *= texture(uTextures[nonuniformEXT(m.tex.x)], clamp(vUV, m.uvClamp.xy, m.uvClamp.zw));
  if (m.params.w == 1.0 && base.a < m.params.z) demote;
  oColor = vec4(base.rgb * 0.1 + m.emissive.rgb, base.a);
  vec2 motion = pc.view == 0u ? Motion(vCurClip, vPrevClip) : vec2(0.0);
  oNormalMotion = vec4(OctEncode(normalize(vNormal)), motion);
  oReflection = vec4(0.0, 0.0, 0.0, m.params.y);
  oReflectionWeight = vec4(0.0, m.params.x, 0.0, 0.0);
}
