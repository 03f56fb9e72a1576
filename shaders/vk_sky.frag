#version 460
// The sky behind everything, from the environment map. Minimal until the main pass comes.
#include "vk_common.glsl"

layout(location = 0) in vec2 vUV;
layout(location = 0) out vec4 oColor;
layout(location = 1) out vec4 oNormalMotion;
layout(location = 2) out vec4 oReflection;
layout(location = 3) out vec4 oReflectionWeight;

void main() {
  vec4 far = frame.invViewProj * vec4(2.0 * vUV - 1.0, 1.0, 1.0);
  vec3 dir = normalize(far.xyz / far.w - frame.cameraPos.xyz);
  oColor = vec4(textureLod(uEnv, DirToUV(dir), 0.0).rgb * frame.params2.z, 1.0);
  oNormalMotion = vec4(0.0);
  oReflection = vec4(0.0);
  oReflectionWeight = vec4(0.0);
}
