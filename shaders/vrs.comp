#version 450 core
// Shading rates: one 8 x 8 group per 16 x 16 tile, each thread one 2 x 2 pixel quad. A tile is
// shaded coarser along x (or y) when the mean perceptual difference between neighbouring pixels
// of last frame's picture stays under the threshold (relaxed by fast motion, which blurs anyway)
// and at most two differences along that axis are visible edges, so thin details keep full rate.
// Rates: 0 full, 1 coarse along y (1 x 2), 2 coarse along x (2 x 1), 3 both (2 x 2).
layout(local_size_x = 8, local_size_y = 8) in;

layout(binding = 0) uniform sampler2D uHistory;       // alpha = luminance
layout(binding = 1) uniform sampler2D uNormalMotion;  // motion in zw (screen units)
layout(binding = 0, r8ui) uniform writeonly uimage2D uRates;
layout(std430, binding = 11) buffer Saved { uint savedPixels; };

uniform vec2 uSize;  // internal size in pixels
uniform float uExposure;
uniform float uThreshold;
uniform int uCount;

shared float sumX[64];
shared float sumY[64];
shared float sumMotion[64];
shared uint edgesX[64];
shared uint edgesY[64];

float Perceptual(ivec2 pixel) {
  float l = max(texelFetch(uHistory, clamp(pixel, ivec2(0), ivec2(uSize) - 1), 0).a, 0.0) * uExposure;
  return sqrt(l / (1.0 + l));
}

void main() {
  uint index = gl_LocalInvocationIndex;
  ivec2 quad = ivec2(gl_WorkGroupID.xy) * 16 + ivec2(gl_LocalInvocationID.xy) * 2;
  float p00 = Perceptual(quad), p10 = Perceptual(quad + ivec2(1, 0));
  float p01 = Perceptual(quad + ivec2(0, 1)), p11 = Perceptual(quad + ivec2(1, 1));
  float r00 = Perceptual(quad + ivec2(2, 0)), r01 = Perceptual(quad + ivec2(2, 1));
  float b00 = Perceptual(quad + ivec2(0, 2)), b10 = Perceptual(quad + ivec2(1, 2));
  float dx[4] = float[4](abs(p10 - p00), abs(r00 - p10), abs(p11 - p01), abs(r01 - p11));
  float dy[4] = float[4](abs(p01 - p00), abs(b00 - p01), abs(p11 - p10), abs(b10 - p11));
  float sx = 0.0, sy = 0.0;
  uint ex = 0u, ey = 0u;
  for (int i = 0; i < 4; ++i) {
    sx += dx[i];
    sy += dy[i];
    ex += dx[i] > 2.0 * uThreshold ? 1u : 0u;
    ey += dy[i] > 2.0 * uThreshold ? 1u : 0u;
  }
  vec2 motion = texelFetch(uNormalMotion, clamp(quad, ivec2(0), ivec2(uSize) - 1), 0).zw;
  sumX[index] = sx;
  sumY[index] = sy;
  sumMotion[index] = length(motion * uSize) * 4.0;
  edgesX[index] = ex;
  edgesY[index] = ey;
  barrier();
  for (uint stride = 32u; stride > 0u; stride >>= 1u) {
    if (index < stride) {
      sumX[index] += sumX[index + stride];
      sumY[index] += sumY[index + stride];
      sumMotion[index] += sumMotion[index + stride];
      edgesX[index] += edgesX[index + stride];
      edgesY[index] += edgesY[index + stride];
    }
    barrier();
  }
  if (index != 0u) return;
  float relax = 1.0 + sumMotion[0] / 256.0 * 0.25;
  bool coarseX = sumX[0] / 256.0 < uThreshold * relax && edgesX[0] <= 2u;
  bool coarseY = sumY[0] / 256.0 < uThreshold * relax && edgesY[0] <= 2u;
  uint rate = coarseX && coarseY ? 3u : coarseX ? 2u : coarseY ? 1u : 0u;
  imageStore(uRates, ivec2(gl_WorkGroupID.xy), uvec4(rate));
  if (uCount != 0 && rate > 0u) atomicAdd(savedPixels, rate == 3u ? 192u : 128u);
}
