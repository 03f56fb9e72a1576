#version 450 core
// Reflection denoise at half resolution: mirror-smooth pixels (roughness 0.05 or less) keep their
// trace; rougher ones take a 5 x 5 Gaussian whose taps spread with roughness, colour weighted by
// confidence. Units: 0 the trace (colour, confidence), 1 specular + roughness.
in vec2 vUV;
out vec4 oColor;

layout(binding = 0) uniform sampler2D uTrace;
layout(binding = 1) uniform sampler2D uSpecular;

void main() {
  vec4 centre = texture(uTrace, vUV);
  float roughness = texture(uSpecular, vUV).a;
  if (roughness <= 0.05) {
    oColor = centre;
    return;
  }
  vec2 texel = 1.0 / vec2(textureSize(uTrace, 0));
  float spacing = mix(0.6, 1.6, clamp((roughness - 0.05) * 4.0, 0.0, 1.0));
  vec3 colour = vec3(0.0);
  float confidence = 0.0;
  float weights = 0.0;
  for (int y = -2; y <= 2; ++y) {
    for (int x = -2; x <= 2; ++x) {
      float g = exp(-0.35 * float(x * x + y * y));
      vec4 s = texture(uTrace, vUV + vec2(x, y) * texel * spacing);
      colour += s.rgb * s.a * g;
      confidence += s.a * g;
      weights += g;
    }
  }
  oColor = vec4(confidence > 0.0 ? colour / confidence : vec3(0.0), confidence / weights);
}
