#version 450 core
// Depth only; alpha-masked materials discard below their cutoff.
layout(location = 0) in vec2 vUV;

layout(binding = 0) uniform sampler2D uBaseTex;

uniform vec4 uBaseColor;
uniform int uAlphaMode;
uniform float uAlphaCutoff;

void main() {
  if (uAlphaMode == 1 && (uBaseColor * texture(uBaseTex, vUV)).a < uAlphaCutoff) discard;
}
