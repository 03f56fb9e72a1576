#version 450 core
// Depth-of-field composite: the sharp image where the circle of confusion is small, the blurred
// one where it is large. Units: 0 sharp colour, 1 blurred colour with the CoC in alpha.
in vec2 vUV;
out vec4 oColor;

layout(binding = 0) uniform sampler2D uSharp;
layout(binding = 1) uniform sampler2D uBlurred;

void main() {
  vec4 blurred = texture(uBlurred, vUV);
  vec3 sharp = texture(uSharp, vUV).rgb;
  oColor = vec4(mix(sharp, blurred.rgb, smoothstep(0.5, 2.5, blurred.a)), 1.0);
}
