#version 450 core
// Fog onto the scene with blending (one, source alpha): scene x transmittance + in-scattered
// light. With uBlur (no TAA to average the march's jitter) four bilinear taps average 4 x 4 fog
// texels. Unit 0: the half-size fog target (rgb in-scattered light, a transmittance).
in vec2 vUV;
out vec4 oColor;

layout(binding = 0) uniform sampler2D uFog;

uniform int uBlur;

void main() {
  if (uBlur == 0) {
    oColor = texture(uFog, vUV);
    return;
  }
  vec2 texel = 1.0 / vec2(textureSize(uFog, 0));
  oColor = (texture(uFog, vUV + vec2(-1.0, -1.0) * texel) + texture(uFog, vUV + vec2(1.0, -1.0) * texel) +
            texture(uFog, vUV + vec2(-1.0, 1.0) * texel) + texture(uFog, vUV + vec2(1.0, 1.0) * texel)) * 0.25;
}
