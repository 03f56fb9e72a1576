#version 460
// Vulkan twin of motion_blur.frag: the sky's motion comes from the Frame block's matrices through
// top-down UV (UVToNDC), where OpenGL pushes its matrices and reprojects bottom-up UV.
// Motion blur at output size: each pixel averages 12 samples along its screen motion times the
// shutter, centred on it with a per-pixel jitter that changes every frame; sky pixels take the
// camera's turn from the previous view-projection. Under 0.75 pixels the pixel is copied; streaks
// are at most `maxStreak` pixels. Inputs: 0 colour, 1 normal and motion, 2 depth.
#define VK_SET 1
#define VK_OWN_PUSH
#include "vk_common.glsl"
#include "vk_post.glsl"

layout(push_constant, scalar) uniform BlurPush {
  vec2 texel;       // 1 / output size
  float shutter;
  float maxStreak;  // pixels
  int frameNumber;
} mp;

layout(location = 0) in vec2 vUV;
layout(location = 0) out vec4 oColor;

void main() {
  vec3 colour = textureLod(uIn0, vUV, 0.0).rgb;
  float depth = textureLod(uIn2, vUV, 0.0).r;
  vec2 motion;
  if (depth >= 1.0) {
    // The sky moves only with the camera's turn: reproject the view direction.
    vec4 far = frame.invViewProj * vec4(UVToNDC(vUV), 1.0, 1.0);
    vec3 direction = far.xyz / far.w - frame.cameraPos.xyz;
    vec4 before = frame.prevViewProj * vec4(frame.cameraPos.xyz + direction, 1.0);
    vec4 now = frame.curViewProj * vec4(frame.cameraPos.xyz + direction, 1.0);
    motion = Motion(now, before);
  } else {
    motion = textureLod(uIn1, vUV, 0.0).zw;
  }
  if (any(isnan(motion)) || any(isinf(motion))) motion = vec2(0.0);
  vec2 pixels = motion * mp.shutter / mp.texel;
  float length_ = length(pixels);
  if (length_ < 0.75) {
    oColor = vec4(colour, 1.0);
    return;
  }
  if (length_ > mp.maxStreak) pixels *= mp.maxStreak / length_;
  vec2 step = pixels * mp.texel;
  float jitter = fract(52.9829189 * fract(dot(gl_FragCoord.xy + float(mp.frameNumber % 8) * 5.588238,
                                              vec2(0.06711056, 0.00583715))));
  vec3 sum = vec3(0.0);
  for (int i = 0; i < 12; ++i) {
    float t = (float(i) + jitter) / 12.0 - 0.5;
    sum += textureLod(uIn0, vUV + step * t, 0.0).rgb;
  }
  oColor = vec4(sum / 12.0, 1.0);
}
