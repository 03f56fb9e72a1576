#version 460
// Vulkan only: the 64 x 64 to 8 x 8 log-luminance reduction that stands in for the mip chain
// OpenGL builds; adapt.frag's Vulkan branch averages these 64 means.
// Auto exposure, second step: each texel of the 8 x 8 target is the mean of its 8 x 8 block of
// the 64 x 64 log-luminance grid (input 0), read texel by texel.
#define VK_SET 1
#define VK_OWN_PUSH
#include "vk_common.glsl"
#include "vk_post.glsl"

layout(location = 0) in vec2 vUV;
layout(location = 0) out vec4 oColor;

void main() {
  ivec2 block = ivec2(gl_FragCoord.xy) * 8;
  float sum = 0.0;
  for (int y = 0; y < 8; ++y) {
    for (int x = 0; x < 8; ++x) sum += texelFetch(uIn0, block + ivec2(x, y), 0).r;
  }
  oColor = vec4(sum / 64.0, 0.0, 0.0, 1.0);
}
