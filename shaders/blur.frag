#version 450 core
// Depth-aware 4 x 4 blur of the ambient occlusion: taps whose view depth differs from the centre
// count less, so an object in front leaves no halo on what is behind it. Both renderers run this
// source: view z does not depend on which way the picture's rows run.
in vec2 vUV;
out vec4 oColor;

layout(binding = 0) uniform sampler2D uAo;
layout(binding = 1) uniform sampler2D uDepth;

// In this order Vulkan's dialect rewrite makes them its push block (vk/VkEffects.cpp).
uniform mat4 uInvProj;
uniform vec2 uTexel;

float ViewZ(vec2 uv) {
  vec4 p = uInvProj * vec4(uv * 2.0 - 1.0, texture(uDepth, uv).r * 2.0 - 1.0, 1.0);
  return p.z / p.w;
}

void main() {
  float centre = ViewZ(vUV);
  float tolerance = 0.03 * abs(centre) + 0.03;
  float sum = 0.0;
  float weights = 0.0;
  for (int y = -2; y <= 1; ++y) {
    for (int x = -2; x <= 1; ++x) {
      vec2 uv = vUV + (vec2(x, y) + 0.5) * uTexel;
      float w = max(1.0 - abs(ViewZ(uv) - centre) / tolerance, 0.0) + 0.001;
      sum += texture(uAo, uv).r * w;
      weights += w;
    }
  }
  float ao = sum / weights;
  oColor = vec4(ao, ao, ao, 1.0);
}
