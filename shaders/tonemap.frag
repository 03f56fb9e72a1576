#version 450 core
// Tone mapping, the frame's last pass: sharpening, bloom, exposure and white balance,
// saturation, contrast, the ACES filmic curve (or clipping), vignette, gamma 2.2 and an optional
// colour-grading table of N x N x N entries (N = uLutSize). Units: 0 HDR image, 1 bloom,
// 2 exposure (red; white without auto exposure), 3 table. Both renderers run this source.
in vec2 vUV;
out vec4 oColor;

layout(binding = 0) uniform sampler2D uHdr;
layout(binding = 1) uniform sampler2D uBloom;
layout(binding = 2) uniform sampler2D uExposureTex;
layout(binding = 3) uniform sampler3D uLut;

// In this order Vulkan's dialect rewrite makes them its 56-byte push block (vk/VkPost.cpp).
uniform vec3 uWhiteBalance;
uniform float uExposure;
uniform float uSaturation;
uniform float uContrast;
uniform float uVignette;
uniform int uFilmic;
uniform vec2 uTexel;
uniform float uBloomStrength;
uniform float uSharpen;
uniform int uUseLut;
uniform float uLutSize;

#ifdef VULKAN
// Constant 0: the swapchain image stores sRGB and encodes on store.
layout(constant_id = 0) const bool kSrgbTarget = false;
#endif

void main() {
  vec3 hdr = texture(uHdr, vUV).rgb;
  if (uSharpen > 0.0) {
    vec3 neighbours = texture(uHdr, vUV + vec2(uTexel.x, 0.0)).rgb + texture(uHdr, vUV - vec2(uTexel.x, 0.0)).rgb +
                      texture(uHdr, vUV + vec2(0.0, uTexel.y)).rgb + texture(uHdr, vUV - vec2(0.0, uTexel.y)).rgb;
    vec3 sharp = hdr + (hdr - neighbours / 4.0) * uSharpen;
    hdr = clamp(sharp, hdr * 0.5, hdr * 1.5 + 0.02);
  }
  hdr = mix(hdr, texture(uBloom, vUV).rgb, clamp(uBloomStrength, 0.0, 1.0));
  // texelFetch: a filtered lookup of a 1 x 1 texture at a constant coordinate has no derivatives.
  hdr *= uExposure * texelFetch(uExposureTex, ivec2(0), 0).r * uWhiteBalance;
  float luma = dot(hdr, vec3(0.2126, 0.7152, 0.0722));
  hdr = max(mix(vec3(luma), hdr, uSaturation), vec3(0.0));
  hdr = 0.18 * pow(hdr / 0.18, vec3(uContrast));
  vec3 ldr = uFilmic == 1 ? clamp(hdr * (2.51 * hdr + 0.03) / (hdr * (2.43 * hdr + 0.59) + 0.14), 0.0, 1.0)
                          : clamp(hdr, 0.0, 1.0);
  vec2 centred = vUV - 0.5;
  ldr *= 1.0 - dot(centred, centred) * uVignette;
  vec3 display = pow(ldr, vec3(1.0 / 2.2));
  // Texel centres of an N-entry table: 0 and 1 land on the first and last entries exactly.
  if (uUseLut == 1) display = texture(uLut, display * ((uLutSize - 1.0) / uLutSize) + 0.5 / uLutSize).rgb;
#ifdef VULKAN
  // An sRGB target encodes on store: hand it the linear value of what is to be shown.
  if (kSrgbTarget) display = pow(display, vec3(2.2));
#endif
  oColor = vec4(display, 1.0);
}
