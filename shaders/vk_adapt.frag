#version 460
// Vulkan twin of adapt.frag: reads the mean of the 8 x 8 grid vk_reduce.frag makes, since the
// Vulkan post chain builds no mip chain of the log luminance (OpenGL reads its top mip), and starts
// over from a broken previous exposure.
// Auto exposure, last step: the exposure multiplier moves towards what the picture's mean log
// luminance asks for, like an eye: quicker when the view got brighter. While `reset` is set (the
// first frames after auto exposure starts) it holds 2^bias and takes the brightness it adapts
// around. Inputs: 0 the 8 x 8 means, 1 the previous exposure (r multiplier, g reference).
#define VK_SET 1
#define VK_OWN_PUSH
#include "vk_common.glsl"
#include "vk_post.glsl"

layout(push_constant, scalar) uniform AdaptPush {
  float dt;
  float bias;
  float range;
  int reset;
} ap;

layout(location = 0) in vec2 vUV;
layout(location = 0) out vec4 oColor;

const float kFloor = -9.2103404;  // log(0.0001): the darkest a picture counts as

void main() {
  float sum = 0.0;
  for (int y = 0; y < 8; ++y) {
    for (int x = 0; x < 8; ++x) {
      float v = texelFetch(uIn0, ivec2(x, y), 0).r;
      // A NaN or infinite picture would poison the exposure for the rest of the level.
      sum += (isnan(v) || isinf(v)) ? kFloor : max(v, kFloor);
    }
  }
  float logLum = sum / 64.0;
  vec2 previous = texelFetch(uIn1, ivec2(0), 0).rg;
  bool broken = isnan(previous.x) || isinf(previous.x) || previous.x <= 0.0 || isnan(previous.y) || isinf(previous.y);
  if (ap.reset != 0 || broken) {
    oColor = vec4(exp2(ap.bias), logLum, 0.0, 1.0);
    return;
  }
  float reference = previous.y;
  float ev = clamp((reference - logLum) / log(2.0) * 0.75 + ap.bias, -ap.range, ap.range);
  float target = exp2(ev);
  float speed = target < previous.x ? 3.0 : 1.2;
  oColor = vec4(previous.x + (target - previous.x) * (1.0 - exp(-ap.dt * speed)), reference, 0.0, 1.0);
}
