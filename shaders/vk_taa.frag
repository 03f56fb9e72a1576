#version 460
// Vulkan twin of taa.frag: reprojects through the Frame block with top-down UV (y flipped against
// OpenGL's bottom-up UV and pushed matrices).
// Temporal anti-aliasing into the next history image at output size: this frame's sample (the
// jitter undone when upscaling), last frame's history fetched with a 5-tap Catmull-Rom at the
// position the nearest-depth motion points to, clipped towards this frame's neighbourhood in
// YCoCg (1.25 standard deviations) and blended in by 0.1, more while the pixel moves. Colours are
// compressed by 1 / (1 + max channel) while they are mixed; NaN or infinite inputs count as
// black. Inputs: 0 this frame's colour, 1 the history, 2 normal and motion, 3 depth.
#define VK_SET 1
#define VK_OWN_PUSH
#include "vk_common.glsl"
#include "vk_post.glsl"

layout(push_constant, scalar) uniform TaaPush {
  vec2 texel;         // 1 / output size
  vec2 currentTexel;  // 1 / render size
  vec2 jitter;        // in UV when scaled, else 0
  int reset;
  int upscale;
  float blend;
} tp;

layout(location = 0) in vec2 vUV;
layout(location = 0) out vec4 oColor;

vec3 Clean(vec3 c) { return any(isnan(c)) || any(isinf(c)) ? vec3(0.0) : max(c, vec3(0.0)); }
vec3 Compress(vec3 c) { return c / (1.0 + max(c.r, max(c.g, c.b))); }
vec3 Expand(vec3 c) { return c / max(1.0 - max(c.r, max(c.g, c.b)), 1e-4); }
vec3 ToYCoCg(vec3 c) {
  return vec3(0.25 * c.r + 0.5 * c.g + 0.25 * c.b, 0.5 * c.r - 0.5 * c.b, -0.25 * c.r + 0.5 * c.g - 0.25 * c.b);
}
vec3 FromYCoCg(vec3 c) { return vec3(c.x + c.y - c.z, c.x + c.z, c.x - c.y - c.z); }

vec3 Current(vec2 uv) { return Compress(Clean(textureLod(uIn0, uv, 0.0).rgb)); }

// Catmull-Rom with 5 bilinear taps (the corners dropped).
vec3 History(vec2 uv) {
  vec2 size = 1.0 / tp.texel;
  vec2 position = uv * size;
  vec2 centre = floor(position - 0.5) + 0.5;
  vec2 f = position - centre;
  vec2 w0 = f * (-0.5 + f * (1.0 - 0.5 * f));
  vec2 w1 = 1.0 + f * f * (-2.5 + 1.5 * f);
  vec2 w2 = f * (0.5 + f * (2.0 - 1.5 * f));
  vec2 w3 = f * f * (-0.5 + 0.5 * f);
  vec2 w12 = w1 + w2;
  vec2 tc0 = (centre - 1.0) * tp.texel;
  vec2 tc3 = (centre + 2.0) * tp.texel;
  vec2 tc12 = (centre + w2 / w12) * tp.texel;
  vec3 sum = Clean(textureLod(uIn1, vec2(tc12.x, tc0.y), 0.0).rgb) * (w12.x * w0.y) +
             Clean(textureLod(uIn1, vec2(tc0.x, tc12.y), 0.0).rgb) * (w0.x * w12.y) +
             Clean(textureLod(uIn1, tc12, 0.0).rgb) * (w12.x * w12.y) +
             Clean(textureLod(uIn1, vec2(tc3.x, tc12.y), 0.0).rgb) * (w3.x * w12.y) +
             Clean(textureLod(uIn1, vec2(tc12.x, tc3.y), 0.0).rgb) * (w12.x * w3.y);
  float weight = w12.x * w0.y + w0.x * w12.y + w12.x * w12.y + w3.x * w12.y + w12.x * w3.y;
  return Compress(max(sum / weight, vec3(0.0)));
}

void main() {
  vec2 uv = vUV + tp.jitter;
  vec3 current = Current(uv);
  // The motion of the nearest surface around the pixel: edges keep their own motion.
  vec2 nearestUV = uv;
  float nearest = 2.0;
  vec3 mean = vec3(0.0);
  vec3 square = vec3(0.0);
  for (int y = -1; y <= 1; ++y) {
    for (int x = -1; x <= 1; ++x) {
      vec2 tap = uv + vec2(x, y) * tp.currentTexel;
      float d = textureLod(uIn3, tap, 0.0).r;
      if (d < nearest) {
        nearest = d;
        nearestUV = tap;
      }
      vec3 c = ToYCoCg(Current(tap));
      mean += c;
      square += c * c;
    }
  }
  vec2 motion = textureLod(uIn2, nearestUV, 0.0).zw;
  if (any(isnan(motion)) || any(isinf(motion))) motion = vec2(0.0);
  vec2 previous = vUV - motion;
  if (tp.reset != 0 || any(lessThan(previous, vec2(0.0))) || any(greaterThan(previous, vec2(1.0)))) {
    oColor = vec4(Expand(current), 1.0);
    return;
  }
  mean /= 9.0;
  vec3 deviation = sqrt(max(square / 9.0 - mean * mean, vec3(0.0)));
  vec3 history = ToYCoCg(History(previous));
  // Clip the history along the line to the mean into the box of 1.25 deviations.
  vec3 extent = deviation * 1.25 + 1e-5;
  vec3 offset = history - mean;
  vec3 units = abs(offset / extent);
  float most = max(units.x, max(units.y, units.z));
  if (most > 1.0) history = mean + offset / most;
  float weight = mix(tp.blend, 0.3, clamp(length(motion / tp.texel) / 30.0, 0.0, 1.0));
  if (tp.upscale != 0) {
    // The nearer this output pixel lies to a rendered pixel's centre, the more the new sample counts.
    vec2 rendered = uv / tp.currentTexel;
    vec2 f = rendered - (floor(rendered) + 0.5);
    weight *= exp(-2.0 * dot(f, f));
  }
  vec3 result = mix(FromYCoCg(history), current, weight);
  oColor = vec4(Expand(max(result, vec3(0.0))), 1.0);
}
