#version 460
// Vulkan twin of ssao.frag, whose sampling differs beyond the conventions: each pixel's tangent
// comes from its random direction projected onto the surface (OpenGL turns a frame built from a
// fixed axis), the depth margin grows with the sample's depth (OpenGL: the pixel's), and an
// orthographic view turns normals towards +z. One source would change one renderer's picture.
// Positions come from projection terms (two matrices would not fit the push block).
// Screen-space ambient occlusion from the depth buffer: 16 samples on a hemisphere spiral around
// the reconstructed normal, rotated per pixel; a sample counts when the scene lies in front of
// it by more than a depth-dependent margin, weighted down when the occluder is far from the
// point. Input 0: the depth buffer. Sky pixels get 1.
// Depth is read texel by texel, as in ssao.frag: a half-resolution pixel centre lies exactly
// between four depth texels, where a nearest read picks rows inconsistently (horizontal bands).
#define VK_SET 1
#define VK_OWN_PUSH
#include "vk_common.glsl"
#include "vk_post.glsl"

layout(push_constant, scalar) uniform AoPush {
  vec4 projection;  // P[0][0], P[1][1], P[2][2], P[3][2]
  vec4 params;      // 1 / render width, 1 / render height, radius (m), intensity
  int ortho;
} ao;

layout(location = 0) in vec2 vUV;
layout(location = 0) out vec4 oColor;

ivec2 DepthSize() { return textureSize(uIn0, 0); }

float DepthAt(ivec2 texel) { return texelFetch(uIn0, clamp(texel, ivec2(0), DepthSize() - 1), 0).r; }

ivec2 TexelAt(vec2 uv) { return ivec2(uv * vec2(DepthSize())); }

/// The view position of a depth texel, at its centre.
vec3 ViewAt(ivec2 texel) {
  texel = clamp(texel, ivec2(0), DepthSize() - 1);
  vec2 uv = (vec2(texel) + 0.5) / vec2(DepthSize());
  return ViewFromDepth(uv, DepthAt(texel), ao.projection, ao.ortho != 0);
}

float Hash(vec2 p) { return fract(sin(dot(p, vec2(12.9898, 78.233))) * 43758.5453); }

void main() {
  ivec2 centre = TexelAt(vUV);
  float depth = DepthAt(centre);
  if (depth >= 1.0) {
    oColor = vec4(1.0);
    return;
  }
  bool ortho = ao.ortho != 0;
  vec3 p = ViewAt(centre);
  // The normal from the neighbours whose depth differs least: edges do not bend it.
  vec3 left = ViewAt(centre - ivec2(1, 0)), right = ViewAt(centre + ivec2(1, 0));
  vec3 up = ViewAt(centre - ivec2(0, 1)), down = ViewAt(centre + ivec2(0, 1));
  vec3 dx = abs(right.z - p.z) < abs(p.z - left.z) ? right - p : p - left;
  vec3 dy = abs(down.z - p.z) < abs(p.z - up.z) ? down - p : p - up;
  vec3 n = normalize(cross(dy, dx));
  vec3 toCamera = ortho ? vec3(0.0, 0.0, 1.0) : -p;
  if (dot(n, toCamera) < 0.0) n = -n;
  float angle = Hash(gl_FragCoord.xy) * 2.0 * PI;
  vec3 random = vec3(cos(angle), sin(angle), 0.0);
  vec3 t = normalize(random - n * dot(random, n) + vec3(1e-5, 0.0, 0.0));
  vec3 b = cross(n, t);
  float radius = ao.params.z;
  float occluded = 0.0;
  for (int i = 0; i < 16; ++i) {
    float f = (float(i) + 0.5) / 16.0;
    float r = sqrt(f);
    float a = (float(i) + 0.5) * 2.3999632;
    vec3 h = vec3(r * cos(a), r * sin(a), sqrt(max(1.0 - r * r, 0.0)));
    vec3 s = p + (t * h.x + b * h.y + n * h.z) * radius * mix(0.15, 1.0, f * f);
    vec3 projected = ProjectToUV(s, ao.projection, ortho);
    if (any(lessThan(projected.xy, vec2(0.0))) || any(greaterThan(projected.xy, vec2(1.0)))) continue;
    float sceneZ = ViewAt(TexelAt(projected.xy)).z;
    if (sceneZ - s.z > 0.02 + 0.006 * abs(s.z)) {
      occluded += smoothstep(0.0, 1.0, radius / max(abs(p.z - sceneZ), 1e-4));
    }
  }
  oColor = vec4(pow(clamp(1.0 - occluded / 16.0, 0.0, 1.0), ao.params.w));
}
