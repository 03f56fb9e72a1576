#version 450 core
// Motion blur along each pixel's motion vector, scaled by the shutter; the sky moves with the
// camera's rotation only. Below 0.75 pixels nothing is blurred; longer smears are capped. NaN or
// infinite motion counts as none. Units: 0 colour, 1 normal + motion, 2 depth.
in vec2 vUV;
out vec4 oColor;

layout(binding = 0) uniform sampler2D uColor;
layout(binding = 1) uniform sampler2D uNormalMotion;
layout(binding = 2) uniform sampler2D uDepth;

#include "screen_uv.glsl"
#include "camera_matrices.glsl"

// In this order Vulkan's dialect rewrite makes them its push block (vk/passes/MotionBlurPass.cpp).
uniform vec2 uTexel;
uniform float uShutter;
uniform float uMaxPixels;
uniform int uFrame;

float InterleavedNoise(vec2 pixel) { return fract(52.9829189 * fract(dot(pixel, vec2(0.06711056, 0.00583715)))); }

void main() {
  vec2 velocity = texture(uNormalMotion, vUV).zw;
  if (texture(uDepth, vUV).r >= 1.0) {
    vec2 ndc = UVToNDC(vUV);
    vec4 far = uInvCurViewProj * vec4(ndc, 1.0, 1.0);
    vec4 near = uInvCurViewProj * vec4(ndc, -1.0, 1.0);
    vec3 direction = far.xyz / far.w - near.xyz / near.w;
    vec4 previous = uPrevViewProj * vec4(direction, 0.0);
    velocity = previous.w > 1e-5 ? vUV - NDCToUV(previous.xy / previous.w) : vec2(0.0);
  }
  velocity *= uShutter;
  if (any(isinf(velocity))) velocity = vec2(0.0);
  vec3 centre = texture(uColor, vUV).rgb;
  float pixels = length(velocity / uTexel);
  if (!(pixels >= 0.75)) {
    oColor = vec4(centre, 1.0);
    return;
  }
  if (pixels > uMaxPixels) velocity *= uMaxPixels / pixels;
  float jitter = fract(InterleavedNoise(gl_FragCoord.xy + float(uFrame % 8) * 5.588238));
  vec3 sum = vec3(0.0);
  for (int i = 0; i < 12; ++i) {
    float t = (float(i) + jitter) / 12.0 - 0.5;
    sum += texture(uColor, vUV + velocity * t).rgb;
  }
  oColor = vec4(sum / 12.0, 1.0);
}
