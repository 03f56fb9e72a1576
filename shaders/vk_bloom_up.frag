#version 460
// Vulkan twin of bloom_up.frag: each up level is a target of its own and adds the down level in the
// shader, where OpenGL blends the tent onto the down level (one, one) and spreads the taps by
// uRadius.
// Bloom, one step up: a 3 x 3 tent (4 centre, 2 edges, 1 corners, over 16) of the coarser level
// at its own texel size, plus this level's down picture. Inputs: 0 the coarser level, 1 the down
// level of this size.
#define VK_SET 1
#define VK_OWN_PUSH
#include "vk_common.glsl"
#include "vk_post.glsl"

layout(push_constant, scalar) uniform UpPush { vec2 texel; } up;

layout(location = 0) in vec2 vUV;
layout(location = 0) out vec4 oColor;

void main() {
  vec3 sum = vec3(0.0);
  for (int y = -1; y <= 1; ++y) {
    for (int x = -1; x <= 1; ++x) {
      float w = (x == 0 ? 2.0 : 1.0) * (y == 0 ? 2.0 : 1.0);
      sum += texture(uIn0, vUV + vec2(x, y) * up.texel).rgb * w;
    }
  }
  oColor = vec4(sum / 16.0 + texture(uIn1, vUV).rgb, 1.0);
}
