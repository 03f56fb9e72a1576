#version 450 core
// Eye adaptation into a 1 x 1 RG target: red the exposure multiplier, green the reference log
// luminance. A reset frame takes the current brightness as the reference; later frames ease the
// exposure towards what brings the scene back to it, faster when the view got brighter.
// Units: 0 the log-luminance target (its top mip is the mean), 1 the previous exposure.
in vec2 vUV;
out vec4 oColor;

layout(binding = 0) uniform sampler2D uLuminance;
layout(binding = 1) uniform sampler2D uPrevious;

uniform float uTopLevel;
uniform float uDt;
uniform float uBias;
uniform float uRange;
uniform int uReset;

void main() {
  float L = texelFetch(uLuminance, ivec2(0), int(uTopLevel)).r;
  if (uReset == 1) {
    oColor = vec4(exp2(uBias), L, 0.0, 1.0);
    return;
  }
  vec2 previous = texelFetch(uPrevious, ivec2(0), 0).rg;
  float ev = clamp((previous.g - L) / log(2.0) * 0.75 + uBias, -uRange, uRange);
  float target = exp2(ev);
  float speed = target < previous.r ? 3.0 : 1.2;
  oColor = vec4(previous.r + (target - previous.r) * (1.0 - exp(-uDt * speed)), previous.g, 0.0, 1.0);
}
