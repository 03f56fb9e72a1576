#version 460
// Tone mapping into the swapchain image: sharpening, bloom, exposure and white balance,
// saturation, contrast, the ACES filmic curve (or clipping), vignette, gamma 2.2 (left to the
// target when it encodes sRGB itself) and the optional 16 x 16 x 16 grading strip.
// Inputs: 0 the picture, 1 bloom, 2 the exposure image (r multiplier), 3 the grading strip.
#define VK_SET 1
#define VK_OWN_PUSH
#include "vk_common.glsl"
#include "vk_post.glsl"

layout(constant_id = 0) const bool kSrgbTarget = false;

layout(push_constant, scalar) uniform TonemapPush {
  vec3 whiteBalance;
  float exposure;
  float saturation;
  float contrast;
  float vignette;
  float filmic;
  vec2 texel;
  float bloomStrength;
  float autoExposure;
  float sharpen;
  float tablePresent;
} tp;

layout(location = 0) in vec2 vUV;
layout(location = 0) out vec4 oColor;

vec3 Grade(vec3 display) {
  vec3 c = clamp(display, 0.0, 1.0) * 15.0;
  float slice = floor(c.b);
  float next = min(slice + 1.0, 15.0);
  vec2 uv0 = vec2((slice * 16.0 + c.r + 0.5) / 256.0, (c.g + 0.5) / 16.0);
  vec2 uv1 = vec2((next * 16.0 + c.r + 0.5) / 256.0, (c.g + 0.5) / 16.0);
  return mix(texture(uIn3, uv0).rgb, texture(uIn3, uv1).rgb, c.b - slice);
}

void main() {
  vec3 hdr = texture(uIn0, vUV).rgb;
  if (tp.sharpen > 0.0) {
    vec3 neighbours = texture(uIn0, vUV + vec2(tp.texel.x, 0.0)).rgb + texture(uIn0, vUV - vec2(tp.texel.x, 0.0)).rgb +
                      texture(uIn0, vUV + vec2(0.0, tp.texel.y)).rgb + texture(uIn0, vUV - vec2(0.0, tp.texel.y)).rgb;
    vec3 sharp = hdr + (hdr - neighbours / 4.0) * tp.sharpen;
    hdr = clamp(sharp, hdr * 0.5, hdr * 1.5 + 0.02);
  }
  if (tp.bloomStrength > 0.0) hdr = mix(hdr, texture(uIn1, vUV).rgb, clamp(tp.bloomStrength, 0.0, 1.0));
  // texelFetch: the 1 x 1 exposure image at a constant coordinate has no derivatives.
  float adapted = tp.autoExposure > 0.5 ? texelFetch(uIn2, ivec2(0), 0).r : 1.0;
  hdr *= tp.exposure * adapted * tp.whiteBalance;
  float luma = dot(hdr, vec3(0.2126, 0.7152, 0.0722));
  hdr = max(mix(vec3(luma), hdr, tp.saturation), vec3(0.0));
  hdr = 0.18 * pow(hdr / 0.18, vec3(tp.contrast));
  vec3 ldr = tp.filmic > 0.5 ? clamp(hdr * (2.51 * hdr + 0.03) / (hdr * (2.43 * hdr + 0.59) + 0.14), 0.0, 1.0)
                             : clamp(hdr, 0.0, 1.0);
  vec2 centred = vUV - 0.5;
  ldr *= 1.0 - dot(centred, centred) * tp.vignette;
  vec3 display = pow(ldr, vec3(1.0 / 2.2));
  if (tp.tablePresent > 0.5) display = Grade(display);
  // An sRGB target encodes on store: hand it the linear value of what is to be shown.
  if (kSrgbTarget) display = tp.tablePresent > 0.5 ? pow(display, vec3(2.2)) : ldr;
  oColor = vec4(display, 1.0);
}
