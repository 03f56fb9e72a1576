#version 450 core
// Bloom downsample, 13 taps. The first level averages five 2 x 2 groups, each weighted down by
// its brightness (a single very bright pixel does not flicker as a square); later levels use the
// plain 13-tap filter. A NaN or infinite sample counts as black. Unit 0: the larger image. Both
// renderers run this source (Vulkan's push block: uTexel, uFirst).
in vec2 vUV;
out vec4 oColor;

layout(binding = 0) uniform sampler2D uSource;

uniform vec2 uTexel;
uniform int uFirst;

vec3 Tap(vec2 offset) {
  vec3 c = texture(uSource, vUV + offset * uTexel).rgb;
  if (any(isnan(c)) || any(isinf(c))) return vec3(0.0);
  return c;
}

float Luma(vec3 c) { return dot(c, vec3(0.2126, 0.7152, 0.0722)); }

void main() {
  vec3 a = Tap(vec2(-2, 2)), b = Tap(vec2(0, 2)), c = Tap(vec2(2, 2));
  vec3 d = Tap(vec2(-2, 0)), e = Tap(vec2(0, 0)), f = Tap(vec2(2, 0));
  vec3 g = Tap(vec2(-2, -2)), h = Tap(vec2(0, -2)), i = Tap(vec2(2, -2));
  vec3 j = Tap(vec2(-1, 1)), k = Tap(vec2(1, 1)), l = Tap(vec2(-1, -1)), m = Tap(vec2(1, -1));
  vec3 result;
  if (uFirst == 1) {
    vec3 groups[5] = vec3[5]((j + k + l + m) * 0.25, (a + b + d + e) * 0.25, (b + c + e + f) * 0.25,
                             (d + e + g + h) * 0.25, (e + f + h + i) * 0.25);
    float base[5] = float[5](0.5, 0.125, 0.125, 0.125, 0.125);
    vec3 sum = vec3(0.0);
    float weights = 0.0;
    for (int n = 0; n < 5; ++n) {
      float w = base[n] / (1.0 + Luma(groups[n]));
      sum += groups[n] * w;
      weights += w;
    }
    result = min(sum / weights, vec3(500.0));
  } else {
    result = e * 0.125 + (a + c + g + i) * 0.03125 + (b + d + f + h) * 0.0625 + (j + k + l + m) * 0.125;
  }
  oColor = vec4(result, 1.0);
}
