#version 460
// The ambient occlusion's depth-aware blur: a 4 x 4 box whose taps count less the farther their
// depth lies from the pixel's, so occlusion does not bleed across edges. Inputs: 0 the raw
// occlusion, 1 the depth buffer.
#define VK_SET 1
#define VK_OWN_PUSH
#include "vk_common.glsl"
#include "vk_post.glsl"

layout(push_constant, scalar) uniform BlurPush {
  vec4 projection;  // P[0][0], P[1][1], P[2][2], P[3][2]
  vec4 params;      // 1 / effect width, 1 / effect height, 0, 0
  int ortho;
} bp;

layout(location = 0) in vec2 vUV;
layout(location = 0) out vec4 oColor;

void main() {
  bool ortho = bp.ortho != 0;
  float z = ViewFromDepth(vUV, textureLod(uIn1, vUV, 0.0).r, bp.projection, ortho).z;
  float sum = 0.0;
  float total = 0.0;
  for (int y = -2; y <= 1; ++y) {
    for (int x = -2; x <= 1; ++x) {
      vec2 uv = vUV + (vec2(x, y) + 0.5) * bp.params.xy;
      float tz = ViewFromDepth(uv, textureLod(uIn1, uv, 0.0).r, bp.projection, ortho).z;
      float w = max(1.0 - abs(tz - z) / (0.03 * abs(z) + 0.03), 0.0) + 0.001;
      sum += textureLod(uIn0, uv, 0.0).r * w;
      total += w;
    }
  }
  oColor = vec4(sum / total);
}
