#version 460
// Vulkan twin of vrs.comp: Vulkan's rate encoding (1 x 2 = 1, 2 x 1 = 4, 2 x 2 = 5) and luminance
// gathered from the colour target, where OpenGL reads luma from the history's alpha.
// Shading rates per 16 x 16 tile from last frame's picture: a tile whose perceptual luminance
// barely changes from pixel to pixel along an axis (and has at most two visible edges across it)
// is shaded at half rate along that axis; motion relaxes the test, since moving content blurs.
// One 8 x 8 group per tile, each thread a 2 x 2 quad. Rates in Vulkan's encoding: 0 1 x 1,
// 1 1 x 2, 4 2 x 1, 5 2 x 2; the counter gains the pixels saved in 1/256 of a tile.
layout(local_size_x = 8, local_size_y = 8) in;
layout(set = 0, binding = 0) uniform sampler2D uColor;
layout(set = 0, binding = 1) uniform sampler2D uMotion;
layout(set = 0, binding = 2, r8ui) uniform writeonly uimage2D uRates;
layout(set = 0, binding = 3, std430) buffer Savings { uint savedPixels[]; };
layout(set = 0, binding = 4) uniform sampler2D uExposure;
layout(push_constant) uniform VrsPush {
  vec2 size;        // render extent, pixels
  float exposure;   // the level's
  float threshold;
  int autoExposure;
} vp;

shared vec3 sSums[64];
shared uvec2 sEdges[64];

vec4 Perceptual(vec4 l, float exposure) {
  vec4 e = l * exposure;
  return sqrt(e / (1.0 + e));
}

vec4 GatherLuma(vec2 centre, float exposure) {
  vec2 uv = centre / vp.size;
  vec4 r = textureGather(uColor, uv, 0);
  vec4 g = textureGather(uColor, uv, 1);
  vec4 b = textureGather(uColor, uv, 2);
  return Perceptual(r * 0.2126 + g * 0.7152 + b * 0.0722, exposure);
}

void main() {
  float exposure = vp.exposure * (vp.autoExposure != 0 ? texelFetch(uExposure, ivec2(0), 0).r : 1.0);
  ivec2 p = ivec2(gl_GlobalInvocationID.xy) * 2;
  // Gather order: w (0, 0), z (1, 0), x (0, 1), y (1, 1).
  vec4 q = GatherLuma(vec2(p) + 1.0, exposure);
  vec4 r = GatherLuma(vec2(p + ivec2(2, 0)) + 1.0, exposure);
  vec4 b = GatherLuma(vec2(p + ivec2(0, 2)) + 1.0, exposure);
  vec4 dx = abs(vec4(q.z - q.w, r.w - q.z, q.y - q.x, r.x - q.y));
  vec4 dy = abs(vec4(q.x - q.w, b.w - q.x, q.y - q.z, b.z - q.y));
  ivec2 limit = textureSize(uMotion, 0) - 1;
  vec2 motion = texelFetch(uMotion, clamp(p, ivec2(0), limit), 0).zw * vp.size;
  float edge = 2.0 * vp.threshold;
  uvec2 edges = uvec2(0u);
  for (int i = 0; i < 4; ++i) {
    edges.x += dx[i] > edge ? 1u : 0u;
    edges.y += dy[i] > edge ? 1u : 0u;
  }
  uint index = gl_LocalInvocationIndex;
  sSums[index] = vec3(dx.x + dx.y + dx.z + dx.w, dy.x + dy.y + dy.z + dy.w, 4.0 * length(motion));
  sEdges[index] = edges;
  barrier();
  for (uint half_ = 32u; half_ > 0u; half_ >>= 1u) {
    if (index < half_) {
      sSums[index] += sSums[index + half_];
      sEdges[index] += sEdges[index + half_];
    }
    barrier();
  }
  if (index != 0u) return;
  vec3 mean = sSums[0] / 256.0;
  float relax = 1.0 + mean.z * 0.25;
  bool coarseX = mean.x < vp.threshold * relax && sEdges[0].x <= 2u;
  bool coarseY = mean.y < vp.threshold * relax && sEdges[0].y <= 2u;
  uint rate = (coarseX ? 4u : 0u) | (coarseY ? 1u : 0u);
  imageStore(uRates, ivec2(gl_WorkGroupID.xy), uvec4(rate));
  if (rate != 0u) atomicAdd(savedPixels[0], rate == 5u ? 192u : 128u);
}
