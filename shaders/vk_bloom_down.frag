#version 460
// Bloom, one step down: 13 taps around the pixel in source texels. The first level weighs its
// five 2 x 2 groups by 1 / (1 + luma) so single fireflies do not bloom, and stays below 500; a NaN
// or infinite sample counts as black. Input 0: the picture or the level above.
#define VK_SET 1
#define VK_OWN_PUSH
#include "vk_common.glsl"
#include "vk_post.glsl"

layout(push_constant, scalar) uniform DownPush {
  vec2 texel;
  int first;
} dp;

layout(location = 0) in vec2 vUV;
layout(location = 0) out vec4 oColor;

vec3 Tap(vec2 offset) {
  vec3 c = texture(uIn0, vUV + offset * dp.texel).rgb;
  return any(isnan(c)) || any(isinf(c)) ? vec3(0.0) : c;
}

float Luma(vec3 c) { return dot(c, vec3(0.2126, 0.7152, 0.0722)); }

vec3 Group(vec3 a, vec3 b, vec3 c, vec3 d, float weight, inout float total) {
  vec3 mean = (a + b + c + d) * 0.25;
  float w = weight / (1.0 + Luma(mean));
  total += w;
  return mean * w;
}

void main() {
  vec3 a = Tap(vec2(-2, -2)), b = Tap(vec2(0, -2)), c = Tap(vec2(2, -2));
  vec3 d = Tap(vec2(-2, 0)), e = Tap(vec2(0, 0)), f = Tap(vec2(2, 0));
  vec3 g = Tap(vec2(-2, 2)), h = Tap(vec2(0, 2)), i = Tap(vec2(2, 2));
  vec3 j = Tap(vec2(-1, -1)), k = Tap(vec2(1, -1)), l = Tap(vec2(-1, 1)), m = Tap(vec2(1, 1));
  vec3 result;
  if (dp.first != 0) {
    float total = 0.0;
    result = Group(j, k, l, m, 0.5, total);
    result += Group(a, b, d, e, 0.125, total);
    result += Group(b, c, e, f, 0.125, total);
    result += Group(d, e, g, h, 0.125, total);
    result += Group(e, f, h, i, 0.125, total);
    result = min(result / total, vec3(500.0));
  } else {
    result = e * 0.125 + (a + c + g + i) * 0.03125 + (b + d + f + h) * 0.0625 + (j + k + l + m) * 0.125;
  }
  oColor = vec4(result, 1.0);
}
