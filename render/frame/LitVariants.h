#pragma once
// The variants of the lit surface shaders, shared by both renderers: what an instanced run of the
// scene pass cannot use of the lit vertex outputs, or of the lit fragment's light loop, so a
// variant leaves it out. A software rasteriser transforms, stores and sets up every output of
// every vertex and triangle on one thread, so on a still frame of a million-triangle level the
// leaner variant is the faster frame; and it runs both sides of a branch its pixels may disagree
// on, so every lamp of a cluster pays for the area-light path and the shadow lookup unless the
// variant has none.
#include <cstdint>
#include <iterator>
#include <vector>

#include <glm/mat4x4.hpp>

namespace qv {

struct GatheredFrame;

/// Bit by bit:
inline constexpr uint32_t kLitNoTangent = 1;       // the material has no normal map
inline constexpr uint32_t kLitNoLightmapUv = 2;    // the frame has no lightmap
inline constexpr uint32_t kLitNoMotion = 4;        // neither the camera nor any instance moved since the last frame
inline constexpr uint32_t kLitNoAreaLights = 8;    // the frame has no area light
inline constexpr uint32_t kLitNoLampShadows = 16;  // no lamp of the frame may cast a shadow
/// Every combination of the bits.
inline constexpr uint32_t kLitOmissionCount = 32;
/// The bits that change the vertex stage too; the others change the fragment stage alone.
inline constexpr uint32_t kLitVertexOmissions = kLitNoTangent | kLitNoLightmapUv | kLitNoMotion;
/// What every variant's shaders are compiled with: they draw the scene pass's instanced runs
/// alone, which have no skin, no shape keys and no clip plane.
inline constexpr const char* kSceneInstancesDefine = "QV_SCENE_INSTANCES";
/// What the shaders test for each bit, in bit order.
inline constexpr const char* kLitOmissionDefines[] = {"QV_NO_TANGENT", "QV_NO_LIGHTMAP_UV", "QV_NO_MOTION",
                                                      "QV_NO_AREA_LIGHTS", "QV_NO_LAMP_SHADOWS"};

/// The names a variant's `vertex` or fragment stage is compiled with: the instanced runs' and
/// those of its omissions that change that stage, in bit order.
inline std::vector<const char*> LitVariantDefines(uint32_t omissions, bool vertex) {
  std::vector<const char*> defines = {kSceneInstancesDefine};
  for (uint32_t bit = 0; bit < std::size(kLitOmissionDefines); ++bit) {
    const bool stage = !vertex || (kLitVertexOmissions >> bit & 1u) != 0;
    if ((omissions >> bit & 1u) != 0 && stage) defines.push_back(kLitOmissionDefines[bit]);
  }
  return defines;
}

/// The motion vector is zero where neither the camera nor the instance moved: bit for bit the
/// same unjittered view-projection as last frame (TAA's jitter is not in it).
bool CameraStill(const glm::mat4& viewProj, const glm::mat4& previousViewProj);

/// Every gathered item has last frame's model matrix, bit for bit (and there is one at least).
bool ItemsStill(const GatheredFrame& frame);

/// The omissions of a frame's instanced runs whatever their material: kLitNoMotion when the
/// camera and the items are still, kLitNoLightmapUv without a lightmap, kLitNoAreaLights without
/// an area light among the frame's lights, kLitNoLampShadows without a shadow candidate among them.
inline uint32_t FrameLitOmissions(bool cameraStill, bool itemsStill, bool lightmap, bool areaLights, bool lampShadows) {
  return (cameraStill && itemsStill ? kLitNoMotion : 0u) | (lightmap ? 0u : kLitNoLightmapUv) |
         (areaLights ? 0u : kLitNoAreaLights) | (lampShadows ? 0u : kLitNoLampShadows);
}

}  // namespace qv
