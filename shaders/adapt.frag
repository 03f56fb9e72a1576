#version 450 core
// Eye adaptation into a 1 x 1 RG target: red the exposure multiplier, green the reference log
// luminance. A reset frame takes the current brightness as the reference; later frames ease the
// exposure towards what brings the scene back to it, faster when the view got brighter. A broken
// previous exposure (NaN, infinite or not above 0) starts over like a reset.
// Units: 0 the log-luminance target, 1 the previous exposure. OpenGL reads the mean from the top
// mip of its log-luminance target; Vulkan builds no mip chain and averages the 8 x 8 means its
// reduction pass makes.
in vec2 vUV;
out vec4 oColor;

layout(binding = 0) uniform sampler2D uLuminance;
layout(binding = 1) uniform sampler2D uPrevious;

#ifdef VULKAN
const float kFloor = -9.2103404;  // log(0.0001): the darkest a picture counts as

float MeanLogLuminance() {
  float sum = 0.0;
  for (int y = 0; y < 8; ++y) {
    for (int x = 0; x < 8; ++x) {
      float v = texelFetch(uLuminance, ivec2(x, y), 0).r;
      // A NaN or infinite picture would poison the exposure for the rest of the level.
      sum += (isnan(v) || isinf(v)) ? kFloor : max(v, kFloor);
    }
  }
  return sum / 64.0;
}
#else
  uniform float uTopLevel;  // indented: Vulkan's dialect rewrite leaves it to the preprocessor

float MeanLogLuminance() { return texelFetch(uLuminance, ivec2(0), int(uTopLevel)).r; }
#endif

// In this order Vulkan's dialect rewrite makes them its push block (vk/passes/ExposurePass.cpp).
uniform float uDt;
uniform float uBias;
uniform float uRange;
uniform int uReset;

void main() {
  float L = MeanLogLuminance();
  vec2 previous = texelFetch(uPrevious, ivec2(0), 0).rg;
  bool broken = isnan(previous.r) || isinf(previous.r) || previous.r <= 0.0 || isnan(previous.g) || isinf(previous.g);
  if (uReset == 1 || broken) {
    oColor = vec4(exp2(uBias), L, 0.0, 1.0);
    return;
  }
  float ev = clamp((previous.g - L) / log(2.0) * 0.75 + uBias, -uRange, uRange);
  float target = exp2(ev);
  float speed = target < previous.r ? 3.0 : 1.2;
  oColor = vec4(previous.r + (target - previous.r) * (1.0 - exp(-uDt * speed)), previous.g, 0.0, 1.0);
}
