#pragma once
// The byte layouts the Vulkan renderer shares with its shaders (vk_common.glsl): the frame block,
// the material and light records, the mesh push constants and the cluster build's. Offsets are part of the interface;
// a test compares them with the compiler's reflection of the shader side.
#include <cstddef>
#include <cstdint>

#include <glm/mat4x4.hpp>
#include <glm/vec2.hpp>
#include <glm/vec3.hpp>
#include <glm/vec4.hpp>

namespace qv::vk {

/// Uniform block `Frame` (scalar layout), binding 0: camera view at offset 0 of the frame
/// record's uniform buffer, mirror view at 2048.
struct FrameBlock {
  glm::mat4 viewProj;       // jittered: what is drawn
  glm::mat4 invViewProj;    // inverse of the unjittered view-projection (sky directions)
  glm::mat4 cascades[4];    // sun cascade view-projections
  glm::mat4 curViewProj;    // unjittered, for motion vectors
  glm::mat4 prevViewProj;   // last frame's unjittered
  glm::vec4 cascadeFar;     // view depth where each cascade ends
  glm::vec4 cameraPos;      // w 1 when orthographic
  glm::vec4 cameraForward;  // w 1 when contact shadows are on
  glm::vec4 sunDir;         // towards the scene; w 1 with a sun
  glm::vec4 sunColor;       // W/m2; w 1 with sun shadows
  glm::vec4 sh[9];          // sky irradiance / pi, L2
  glm::vec4 params;         // IBL strength, fog density, fog brightness, environment's last mip
  glm::vec4 params2;        // light count, sun shadow texel size, sky brightness, physical sky
  glm::vec4 params3;        // AO on, render width, render height, lamp tiles per row
  glm::vec4 camRight;
  glm::vec4 camUp;
  glm::mat4 invViewProjJ;  // inverse of the jittered view-projection
  glm::vec4 probeOrigin;   // w spacing (m)
  glm::vec4 probeDims;     // w 1 when the probes light the scene
  glm::vec4 params4;       // lightmap present, frame number, debug view, tan(sun half angle)
  glm::vec4 cascadeSpan;   // metres across each cascade
  glm::vec4 ddgiOrigin;    // w 1 when GI probes light surfaces
  glm::vec4 ddgiSpacing;   // w probes per atlas row
  glm::ivec4 ddgiCounts;
  glm::vec4 ddgiSizes;  // light atlas (xy), distance atlas (zw), texels
  glm::vec4 clusters;   // light clusters: near plane, slices per ln(depth / near), -, -
};
static_assert(sizeof(FrameBlock) == 1024);
static_assert(offsetof(FrameBlock, cascadeFar) == 512 && offsetof(FrameBlock, sh) == 592);
static_assert(offsetof(FrameBlock, invViewProjJ) == 816 && offsetof(FrameBlock, ddgiSizes) == 992);

/// Offset of the mirror view's block in a frame record's uniform buffer.
inline constexpr size_t kMirrorFrameOffset = 2048;

/// `Material` record (scalar), binding 2.
struct MaterialRecord {
  glm::vec4 baseColor;
  glm::vec4 emissive;     // w normal scale
  glm::vec4 params;       // metallic, roughness, alpha cutoff, alpha mode
  glm::ivec4 tex;         // slots: base colour, metallic-roughness, normal, emissive (-1 none)
  glm::vec4 params2;      // occlusion slot, camera cutout, transmission, IOR
  glm::vec4 uvTransform;  // scale xy, offset zw
  glm::vec4 uvClamp;      // base colour UVs clamped to (min xy, max zw)
  glm::vec4 params3;      // unlit factor, no AO, mirror, -
};
static_assert(sizeof(MaterialRecord) == 128);

/// `Light` record (std430), binding 3.
struct LightRecord {
  glm::vec4 posRange;  // position, radius
  glm::vec4 color;     // radiant intensity
  glm::vec4 dir;       // spot direction
  glm::vec4 params;    // cos outer (half width), cos inner (half height), first tile, type
  glm::vec4 axis;      // area light's width axis; w 1 for a disk
};
static_assert(sizeof(LightRecord) == 80);

/// Push constants of the mesh pipelines: a draw pushes 20 bytes, or all 96 with shape keys.
struct MeshPush {
  uint32_t object;    // 0xFFFFFFFF: instanced
  uint32_t material;  // 0xFFFFFFFF: the instance's own
  int32_t jointBase;  // -1 not skinned
  uint32_t view;      // 0 camera, 1-4 cascades, 5 + n lamp tile n
  uint32_t morphCount;
  uint32_t morphBase;
  uint32_t vertexCount;
  int32_t baseVertex;
  int32_t morphIndex[8];
  float morphWeight[8];
};
static_assert(sizeof(MeshPush) == 96 && offsetof(MeshPush, morphIndex) == 32 && offsetof(MeshPush, morphWeight) == 64);

/// Push constants of the shared light-cluster build: its loose uniforms in declaration order.
struct ClusterBuildPush {
  int32_t lightCount;
  int32_t maxLights;
  float unused0[2];
  glm::vec3 dims;  // columns, rows, slices
  float nearPlane;
  float farPlane;
  float unused1;
  glm::vec2 tanHalf;
  glm::vec2 orthoHalf;
};
static_assert(sizeof(ClusterBuildPush) == 56 && offsetof(ClusterBuildPush, dims) == 16 &&
              offsetof(ClusterBuildPush, tanHalf) == 40);

}  // namespace qv::vk
