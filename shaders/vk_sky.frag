#version 460
// Vulkan twin of sky.frag: writes all four lit-pass targets (the sky's motion from the view
// direction, zero normal and reflection), reads the Frame block and looks along the camera for
// orthographic views.
// The sky behind everything: the environment map in the view direction times the sky
// brightness, with the sun's disc when there is a sun. Normal and reflection outputs are zero;
// the motion comes from the direction alone (the sky is infinitely far).
#include "vk_common.glsl"
#include "sun_disc.glsl"

layout(location = 0) in vec2 vUV;
layout(location = 0) out vec4 oColor;
layout(location = 1) out vec4 oNormalMotion;
layout(location = 2) out vec4 oReflection;
layout(location = 3) out vec4 oReflectionWeight;

void main() {
  vec4 far = frame.invViewProj * vec4(2.0 * vUV - 1.0, 1.0, 1.0);
  vec3 dir = frame.cameraPos.w > 0.5 ? frame.cameraForward.xyz : normalize(far.xyz / far.w - frame.cameraPos.xyz);
  vec3 color = textureLod(uEnv, DirToUV(dir), 0.0).rgb * frame.params2.z;
  if (frame.sunDir.w > 0.5) {
    color += SunDisc(max(dot(dir, -frame.sunDir.xyz), 0.0), frame.params2.w > 0.5) * frame.sunColor.rgb;
  }
  oColor = vec4(color, 1.0);
  oNormalMotion = vec4(0.0, 0.0, Motion(frame.curViewProj * vec4(dir, 0.0), frame.prevViewProj * vec4(dir, 0.0)));
  oReflection = vec4(0.0);
  oReflectionWeight = vec4(0.0);
}
