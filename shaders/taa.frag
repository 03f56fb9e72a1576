#version 450 core
// Temporal anti-aliasing and upscaling in one resolve: this frame's jittered colour blended into
// the reprojected history. The history is Catmull-Rom filtered and clipped towards the 3 x 3
// neighbourhood's YCoCg mean +- 1.25 sigma (colours compressed by c / (1 + max) so bright pixels
// do not dominate), and blends faster when the pixel moves. NaN or infinite colour counts as
// black, such motion as none. Output: colour and its Rec. 709 luma.
// Units: 0 current colour, 1 history, 2 normal + motion, 3 depth.
in vec2 vUV;
out vec4 oColor;

layout(binding = 0) uniform sampler2D uCurrent;
layout(binding = 1) uniform sampler2D uHistory;
layout(binding = 2) uniform sampler2D uNormalMotion;
layout(binding = 3) uniform sampler2D uDepth;

#include "screen_uv.glsl"
#include "camera_matrices.glsl"

// In this order Vulkan's dialect rewrite makes them its push block (vk/passes/TaaPass.cpp).
uniform vec2 uTexel;
uniform vec2 uCurTexel;
uniform vec2 uJitter;
uniform int uReset;
uniform int uUpscale;
uniform float uBlend;

vec3 Finite(vec3 c) { return any(isnan(c)) || any(isinf(c)) ? vec3(0.0) : c; }
vec3 Compress(vec3 c) { return c / (1.0 + max(max(c.r, c.g), c.b)); }
vec3 Decompress(vec3 c) { return c / max(1.0 - max(max(c.r, c.g), c.b), 1e-4); }
vec3 ToYCoCg(vec3 c) {
  return vec3(0.25 * c.r + 0.5 * c.g + 0.25 * c.b, 0.5 * c.r - 0.5 * c.b, -0.25 * c.r + 0.5 * c.g - 0.25 * c.b);
}
vec3 FromYCoCg(vec3 c) { return vec3(c.x + c.y - c.z, c.x + c.z, c.x - c.y - c.z); }
float Luma(vec3 c) { return dot(c, vec3(0.2126, 0.7152, 0.0722)); }

// Catmull-Rom through 5 bilinear taps (the four corner taps of the 4 x 4 kernel dropped).
vec3 HistoryAt(vec2 uv) {
  vec2 size = 1.0 / uTexel;
  vec2 position = uv * size;
  vec2 centre = floor(position - 0.5) + 0.5;
  vec2 f = position - centre;
  vec2 w0 = f * (-0.5 + f * (1.0 - 0.5 * f));
  vec2 w1 = 1.0 + f * f * (-2.5 + 1.5 * f);
  vec2 w2 = f * (0.5 + f * (2.0 - 1.5 * f));
  vec2 w3 = f * f * (-0.5 + 0.5 * f);
  vec2 w12 = w1 + w2;
  vec2 tc12 = (centre + w2 / w12) * uTexel;
  vec2 tc0 = (centre - 1.0) * uTexel;
  vec2 tc3 = (centre + 2.0) * uTexel;
  vec3 sum = texture(uHistory, vec2(tc12.x, tc0.y)).rgb * (w12.x * w0.y) +
             texture(uHistory, vec2(tc0.x, tc12.y)).rgb * (w0.x * w12.y) +
             texture(uHistory, tc12).rgb * (w12.x * w12.y) +
             texture(uHistory, vec2(tc3.x, tc12.y)).rgb * (w3.x * w12.y) +
             texture(uHistory, vec2(tc12.x, tc3.y)).rgb * (w12.x * w3.y);
  float weight = w12.x * w0.y + w0.x * w12.y + w12.x * w12.y + w3.x * w12.y + w12.x * w3.y;
  return max(sum / weight, vec3(0.0));
}

void main() {
  vec2 uv0 = vUV + uJitter;
  vec3 current = Finite(texture(uCurrent, uv0).rgb);

  float nearest = 1.0;
  vec2 nearestUV = uv0;
  vec3 m1 = vec3(0.0), m2 = vec3(0.0);
  for (int y = -1; y <= 1; ++y) {
    for (int x = -1; x <= 1; ++x) {
      vec2 uv = uv0 + vec2(x, y) * uCurTexel;
      float d = texture(uDepth, uv).r;
      if (d < nearest) {
        nearest = d;
        nearestUV = uv;
      }
      vec3 c = ToYCoCg(Compress(Finite(texture(uCurrent, uv).rgb)));
      m1 += c;
      m2 += c * c;
    }
  }
  vec3 mean = m1 / 9.0;
  vec3 sigma = sqrt(max(m2 / 9.0 - mean * mean, vec3(0.0)));

  vec2 motion = texture(uNormalMotion, nearestUV).zw;
  if (nearest >= 1.0) {
    // Only the camera moves the sky: where this pixel's far point was last frame.
    vec4 far = uInvCurViewProj * vec4(UVToNDC(vUV), 1.0, 1.0);
    vec4 previous = uPrevViewProj * vec4(far.xyz / far.w, 1.0);
    motion = previous.w > 1e-5 ? vUV - NDCToUV(previous.xy / previous.w) : vec2(0.0);
  }
  if (any(isnan(motion)) || any(isinf(motion))) motion = vec2(0.0);
  vec2 prevUV = vUV - motion;
  if (uReset == 1 || any(lessThan(prevUV, vec2(0.0))) || any(greaterThan(prevUV, vec2(1.0)))) {
    oColor = vec4(current, Luma(current));
    return;
  }

  vec3 history = ToYCoCg(Compress(HistoryAt(prevUV)));
  vec3 extent = 1.25 * sigma + 1e-4;
  vec3 offset = history - mean;
  vec3 units = abs(offset / extent);
  float outside = max(max(units.x, units.y), units.z);
  if (outside > 1.0) history = mean + offset / outside;

  float blend = mix(uBlend, 0.3, clamp(length(motion / uTexel) / 30.0, 0.0, 1.0));
  if (uUpscale == 1) {
    vec2 rendered = uv0 / uCurTexel;
    vec2 f = rendered - (floor(rendered) + 0.5);
    blend *= exp(-2.0 * dot(f, f));
  }
  vec3 result = mix(history, ToYCoCg(Compress(current)), blend);
  vec3 colour = max(Decompress(FromYCoCg(result)), vec3(0.0));
  oColor = vec4(colour, Luma(colour));
}
