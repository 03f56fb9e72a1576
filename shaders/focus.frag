#version 450 core
// Auto-focus into a 1 x 1 target: the nearest linear depth of five taps around the screen centre
// (or the fixed distance), eased towards like a focus motor. Units: 0 depth, 1 previous focus.
in vec2 vUV;
out vec4 oColor;

layout(binding = 0) uniform sampler2D uDepth;
layout(binding = 1) uniform sampler2D uPrevious;

uniform float uNear, uFar, uFixed, uDt;
uniform int uReset;

float Linear(float d) { return uNear * uFar / (uFar - d * (uFar - uNear)); }

void main() {
  float target = uFixed;
  if (uFixed <= 0.0) {
    target = uFar;
    vec2 taps[5] = vec2[5](vec2(0.0), vec2(0.03, 0.0), vec2(-0.03, 0.0), vec2(0.0, 0.04), vec2(0.0, -0.04));
    for (int i = 0; i < 5; ++i) target = min(target, Linear(texture(uDepth, vec2(0.5) + taps[i]).r));
  }
  float previous = texelFetch(uPrevious, ivec2(0), 0).r;
  float focus = uReset == 1 || uFixed > 0.0 ? target : previous + (target - previous) * (1.0 - exp(-uDt * 6.0));
  oColor = vec4(focus, 0.0, 0.0, 1.0);
}
