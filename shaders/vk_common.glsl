// The scene interface shared by every Vulkan shader: the scene descriptor set (28 bindings), the
// Frame block, the Material and Light records, the mesh push constants and the small functions
// several passes repeat. Define VK_SET before including to see the scene set elsewhere (post
// passes: 1) and VK_OWN_PUSH to declare another push-constant block. The C++ side of these
// layouts is vk/ShaderRecords.h; a test compares the two.
#extension GL_EXT_nonuniform_qualifier : require
#extension GL_EXT_scalar_block_layout : require
#extension GL_EXT_demote_to_helper_invocation : require

#ifndef VK_SET
#define VK_SET 0
#endif

const float PI = 3.14159265359;

layout(set = VK_SET, binding = 0, scalar) uniform Frame {
  mat4 viewProj;        // jittered
  mat4 invViewProj;     // unjittered, inverse
  mat4 cascades[4];
  mat4 curViewProj;
  mat4 prevViewProj;
  vec4 cascadeFar;
  vec4 cameraPos;       // w 1 orthographic
  vec4 cameraForward;   // w 1 contact shadows
  vec4 sunDir;          // w 1 with a sun
  vec4 sunColor;        // w 1 with sun shadows
  vec4 sh[9];
  vec4 params;          // IBL strength, fog density, fog brightness, environment's last mip
  vec4 params2;         // light count, sun shadow texel, sky brightness, physical sky
  vec4 params3;         // AO on, render width, render height, lamp tiles per row
  vec4 camRight;
  vec4 camUp;
  mat4 invViewProjJ;
  vec4 probeOrigin;     // w spacing
  vec4 probeDims;       // w probes on
  vec4 params4;         // lightmap, frame number, debug view, tan(sun half angle)
  vec4 cascadeSpan;
  vec4 ddgiOrigin;      // w GI on
  vec4 ddgiSpacing;     // w probes per atlas row
  ivec4 ddgiCounts;
  vec4 ddgiSizes;
  vec4 clusters;        // light clusters: near plane, slices per ln(depth / near), -, -
} frame;

struct Material {
  vec4 baseColor;
  vec4 emissive;        // w normal scale
  vec4 params;          // metallic, roughness, alpha cutoff, alpha mode
  ivec4 tex;            // base colour, metallic-roughness, normal, emissive slots (-1 none)
  vec4 params2;         // occlusion slot, camera cutout, transmission, IOR
  vec4 uvTransform;     // scale xy, offset zw
  vec4 uvClamp;         // min xy, max zw
  vec4 params3;         // unlit factor, no AO, mirror, -
};

struct Light {
  vec4 posRange;
  vec4 color;
  vec4 dir;
  vec4 params;          // cos outer / half width, cos inner / half height, first tile, type
  vec4 axis;            // w 1 for a disk
};

layout(set = VK_SET, binding = 1, std430) readonly buffer Objects { mat4 objects[]; };
layout(set = VK_SET, binding = 2, scalar) readonly buffer Materials { Material materials[]; };
layout(set = VK_SET, binding = 3, std430) readonly buffer Lights { Light lights[]; };
layout(set = VK_SET, binding = 4, std430) readonly buffer Joints { mat4 joints[]; };
layout(set = VK_SET, binding = 5) uniform sampler2DArrayShadow uShadow;
layout(set = VK_SET, binding = 6) uniform sampler2D uEnv;
layout(set = VK_SET, binding = 7, std430) readonly buffer PrevObjects { mat4 prevObjects[]; };
layout(set = VK_SET, binding = 8, std430) readonly buffer PrevJoints { mat4 prevJoints[]; };
layout(set = VK_SET, binding = 9) uniform sampler2D uAO;
layout(set = VK_SET, binding = 10) uniform sampler2DShadow uLampShadow;
layout(set = VK_SET, binding = 11, std430) readonly buffer LampMatrices { mat4 lampMatrices[]; };
layout(set = VK_SET, binding = 12, std430) readonly buffer Particles { vec4 particleData[]; };  // 3 vec4 a particle
layout(set = VK_SET, binding = 13, std430) readonly buffer Order { uvec2 order[]; };
layout(set = VK_SET, binding = 14, std430) readonly buffer Curves { vec4 curves[]; };           // rows of 16
// An instance's item row and material row (the material unused where the draw pushes one).
layout(set = VK_SET, binding = 15, std430) readonly buffer Instances { uvec2 instances[]; };
layout(set = VK_SET, binding = 16) uniform sampler2D uSceneDepth;
layout(set = VK_SET, binding = 17) uniform sampler2D uLightmap;
layout(set = VK_SET, binding = 18) uniform sampler3D uProbes;
layout(set = VK_SET, binding = 19) uniform sampler2D uLampDepth;
layout(set = VK_SET, binding = 20) uniform sampler2DArray uShadowDepth;
layout(set = VK_SET, binding = 21, std430) readonly buffer Morphs { vec4 morphs[]; };
layout(set = VK_SET, binding = 22) uniform sampler2D uDdgiIrradiance;
layout(set = VK_SET, binding = 23) uniform sampler2D uDdgiDistance;
layout(set = VK_SET, binding = 24) uniform sampler2D uDdgiOffsets;
// The light clusters of this view (the cluster build's lists): a cluster's (first, count) of
// light indices.
layout(set = VK_SET, binding = 25, std430) readonly buffer ClusterRanges { uvec2 clusterRanges[]; };
layout(set = VK_SET, binding = 26, std430) readonly buffer LightIndices { uint lightIndices[]; };
layout(set = VK_SET, binding = 27) uniform sampler2D uTextures[];

// The light cluster grid's columns, rows and depth slices (render/frame/ClusterGrid.h).
const vec3 kClusterDims = vec3(16.0, 9.0, 24.0);

// The (first, count) in lightIndices of the light cluster at `screen` (0..1, rows counted from
// the bottom as the build counts them) and view depth.
uvec2 ClusterRange(vec2 screen, float viewDepth) {
  float clusterNear = frame.clusters.x;
  float slice = clamp(log(max(viewDepth, clusterNear) / clusterNear) * frame.clusters.y, 0.0, kClusterDims.z - 1.0);
  uvec2 cell = uvec2(clamp(screen, 0.0, 0.9999) * kClusterDims.xy);
  uint cluster = (uint(slice) * uint(kClusterDims.y) + cell.y) * uint(kClusterDims.x) + cell.x;
  return clusterRanges[cluster];
}

#ifndef VK_OWN_PUSH
layout(push_constant, scalar) uniform Push {
  uint object;          // 0xFFFFFFFF: instanced
  uint material;        // 0xFFFFFFFF: the instance's own
  int jointBase;        // -1 not skinned
  uint view;            // 0 camera, 1-4 cascades, 5 + n lamp tile n
  uint morphCount;
  uint morphBase;
  uint vertexCount;
  int baseVertex;
  int morphIndex[8];
  float morphWeight[8];
} pc;
#endif

// Equirectangular environment lookup (the same mapping as the CPU's).
vec2 DirToUV(vec3 e) {
  vec3 b = vec3(e.x, -e.z, e.y);
  float u = -atan(b.y, b.x) / (2.0 * PI) + 0.5;
  float v = atan(b.z, length(b.xy)) / PI + 0.5;
  return vec2(u, 1.0 - v);
}

// Screen motion from last frame to this one in UV, images starting at the top.
vec2 Motion(vec4 cur, vec4 prev) {
  vec2 d = cur.xy / cur.w - prev.xy / prev.w;
  return vec2(0.5 * d.x, -0.5 * d.y);
}

vec2 OctEncode(vec3 n) {
  n /= abs(n.x) + abs(n.y) + abs(n.z);
  vec2 e = n.xy;
  if (n.z < 0.0) e = (1.0 - abs(n.yx)) * vec2(n.x >= 0.0 ? 1.0 : -1.0, n.y >= 0.0 ? 1.0 : -1.0);
  return e;
}

vec3 OctDecode(vec2 e) {
  vec3 n = vec3(e, 1.0 - abs(e.x) - abs(e.y));
  if (n.z < 0.0) n.xy = (1.0 - abs(n.yx)) * vec2(n.x >= 0.0 ? 1.0 : -1.0, n.y >= 0.0 ? 1.0 : -1.0);
  return normalize(n);
}

vec3 SHEval(vec3 c[9], vec3 d) {
  vec3 r = c[0] * 0.282095
         + c[1] * 0.488603 * d.y + c[2] * 0.488603 * d.z + c[3] * 0.488603 * d.x
         + c[4] * 1.092548 * d.x * d.y + c[5] * 1.092548 * d.y * d.z
         + c[6] * 0.315392 * (3.0 * d.z * d.z - 1.0)
         + c[7] * 1.092548 * d.x * d.z + c[8] * 0.546274 * (d.x * d.x - d.y * d.y);
  return max(r, vec3(0.0));
}

#include "probe_sampling.glsl"

// Baked probe light, the same as the OpenGL renderer's and the CPU's.
vec3 ProbeIrradiance(vec3 p, vec3 n) {
  vec3 c[9];
  ProbeSample(uProbes, frame.probeOrigin.xyz, frame.probeOrigin.w, ivec3(frame.probeDims.xyz), p, c);
  return SHEval(c, n);
}
