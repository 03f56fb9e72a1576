#version 450 core
// The sky behind the scene: the environment map in the direction of each pixel at the sky
// intensity, plus the sun's disc (sun_disc.glsl).
in vec2 vUV;
out vec4 oColor;

layout(binding = 6) uniform sampler2D uEnv;

uniform mat4 uInvViewProj;
uniform vec3 uCameraPos;
uniform float uSkyIntensity;
uniform int uHasSun;
uniform vec3 uSunDir;
uniform vec3 uSunColor;
uniform int uPhysical;

const float kPi = 3.14159265;

#include "sun_disc.glsl"

vec2 DirToUV(vec3 e) {
  vec3 b = vec3(e.x, -e.z, e.y);
  float u = -atan(b.y, b.x) / (2.0 * kPi) + 0.5;
  float v = atan(b.z, length(b.xy)) / kPi + 0.5;
  return vec2(u, 1.0 - v);
}

void main() {
  vec2 ndc = vUV * 2.0 - 1.0;
  vec4 far = uInvViewProj * vec4(ndc, 1.0, 1.0);
  vec3 dir = normalize(far.xyz / far.w - uCameraPos);
  vec3 sky = textureLod(uEnv, DirToUV(dir), 0.0).rgb * uSkyIntensity;
  if (uHasSun == 1) {
    sky += uSunColor * SunDisc(max(dot(dir, -uSunDir), 0.0), uPhysical == 1);
  }
  oColor = vec4(sky, 1.0);
}
