#pragma once
// The CPU side of one Vulkan frame: what the frame core makes of the scene (shared with the
// OpenGL renderer), this frame's view and switches, the light records the shaders read, the
// camera's, pre-pass, mirror and cascade lists, and which optional steps ran. Made again at the
// start of every frame; only the warned entities and the gather's motion history last the level.
#include <array>
#include <cstdint>
#include <unordered_set>
#include <vector>

#include <glm/mat4x4.hpp>
#include <glm/vec2.hpp>
#include <glm/vec3.hpp>

#include "render/core/MeshPartShape.h"
#include "render/frame/ClusterGrid.h"
#include "render/frame/DrawLists.h"
#include "render/frame/FrameCore.h"
#include "render/frame/FrameView.h"
#include "scene/Entity.h"
#include "vk/ShaderRecords.h"

namespace qv::vk {

/// Draws recorded into the current frame, by kind.
struct PassCounts {
  uint32_t colorCopies = 0;  // scene colour copies for glass
  uint32_t mirrorItems = 0;  // items the mirror pass drew (its runs' instances and its single items)
  uint32_t environmentBuilds = 0;
  uint32_t cascadeMaps = 0;         // sun cascade maps cleared (and drawn into) this frame
  bool depthPrepass = false;        // the main pass loaded the pre-pass's depth
  bool opaqueTestsOnly = false;     // the opaque draws tested against that depth without writing it
  uint32_t sceneTargets = 0;        // colour targets the main pass wrote (the reflection pair only for reflections)
  uint32_t postPasses = 0;          // full-screen passes of the effects and the post chain (tone map aside)
  uint32_t particleDispatches = 0;  // compute dispatches of the particle simulation and sort
  uint32_t particleDraws = 0;       // draws of the particle pass
  uint32_t particleRebinds = 0;     // particle pipelines bound in the particle pass
};

struct FrameState : FrameCore {
  FrameState() : FrameCore(DescribeMeshPart, DescribeMeshOccluder) {}

  /// This frame's camera (from the shared `FrameView`), its sky and its switches.
  struct View {
    glm::mat4 view{1.0f}, projection{1.0f}, viewProj{1.0f}, jitteredViewProj{1.0f}, previousViewProj{1.0f};
    FrustumPlaneSet planes{};
    glm::vec3 position{0.0f}, forward{0.0f, 0.0f, -1.0f};
    bool taa = false, orthographic = false;
    float renderScale = 1.0f;
    float skyBrightness = 1.0f;
    glm::vec3 toSun{0.0f, 1.0f, 0.0f}, sunColor{3.0f};
    bool ssr = false, mirror = false, fog = false, dof = false;
    bool scaled = false;       // the render size differs from the output
    glm::vec2 jitterUV{0.0f};  // this frame's jitter in UV (v down)
  };
  View view;
  glm::mat4 mirrorViewProj{1.0f};
  std::vector<LightRecord> lightRecords;
  DrawList opaqueList, prepassList, mirrorList;
  /// The pre-pass draws the opaque list itself (no camera-cutout part asked for a list of its own).
  bool prepassIsOpaque = true;
  /// The depth range the light clusters divide, the camera's and the mirror's.
  ClusterDepths clusterDepths;
  std::array<DrawList, 4> cascadeLists{};
  bool depthPrepassRan = false;
  /// What the opaque list's instanced runs leave out of the lit outputs (`FrameLitOmissions`).
  uint32_t litOmissions = 0;
  bool contactShadowsRan = false;
  PassCounts counts;
  /// Frames recorded since the renderer started, this one included: what runs once a frame
  /// knows it ran this frame already.
  uint64_t number = 0;
  /// Inside Render: the current record's sets are not in use yet, so they may be rewritten now.
  bool recording = false;
  /// Entities already warned about (a broken transform, light or mirror), once per level.
  std::unordered_set<Entity> warnedEntities;
};

}  // namespace qv::vk
