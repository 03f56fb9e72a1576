#pragma once
// What the Vulkan renderer packs from the shared draw lists each frame (vk/VkDrawItems.cpp):
// each batch's place in the shared mesh buffers, the parts drawn one by one, the object, joint
// and material rows the shaders read, the sprites, and the indirect commands with which every
// group of a list's runs is one draw.
#include <array>
#include <cstdint>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <glm/mat4x4.hpp>

#include "render/core/Mesh.h"
#include "render/frame/SpriteList.h"
#include "scene/Entity.h"
#include "vk/Context.h"
#include "vk/FrameRules.h"
#include "vk/ShaderRecords.h"

namespace qv::vk {

/// The shape keys one draw applies: what follows the 16-byte draw constants.
struct MorphDraw {
  uint32_t count = 0;
  uint32_t base = 0;
  uint32_t vertexCount = 0;
  int32_t baseVertex = 0;
  int32_t target[8] = {};
  float weight[8] = {};
};
static_assert(sizeof(MorphDraw) == 80);

struct DrawPacking {
  /// Where a batch's mesh lies in the shared buffers and its material's row; an index count of
  /// 0 for a mesh that could not be uploaded. Parallel to the gathered batches.
  struct BatchDraw {
    uint32_t indexCount = 0, firstIndex = 0;
    int32_t baseVertex = 0;
    uint32_t material = 0;
    bool doubleSided = false;
    bool masked = false;        // alpha-masked: depth-only passes cut its holes
    bool normalMapped = false;  // its material has a normal map, which reads the tangent
  };
  /// A part drawn on its own: a deforming item's (with its joints and shape keys) or a
  /// transparent part. An item's parts are [partFirst[item], partFirst[item + 1]).
  struct PartDraw {
    uint32_t material = 0, firstIndex = 0, indexCount = 0;
    int32_t baseVertex = 0, jointBase = -1, morph = -1;  // morph: row of morphDraws
    bool doubleSided = false, transparent = false, glass = false, masked = false;
  };
  /// Each skinned entity's joint matrices of the frame it was last drawn, for its motion.
  struct JointHistory {
    std::vector<glm::mat4> joints;
    uint64_t frame = 0;
  };

  std::vector<BatchDraw> batchDraws;
  std::vector<PartDraw> partDraws;
  std::vector<uint32_t> partFirst;
  /// False when a mesh could not be uploaded this frame: the next frame packs again.
  bool valid = false;
  std::vector<MorphDraw> morphDraws;
  std::vector<glm::mat4> objectMatrices, previousObjectMatrices, jointMatrices, previousJointMatrices;
  std::unordered_map<Entity, JointHistory> jointHistory;
  /// The highest joint index of each skinned mesh, and the meshes warned about reaching past
  /// their skin's joints (once per level).
  std::unordered_map<const Mesh*, int, AddressHash> maxJoints;
  std::unordered_set<const Mesh*, AddressHash> warnedJoints;
  /// Items with a transparent part in view, farthest first.
  std::vector<uint32_t> transparent;
  /// This frame's sprites (shared with the OpenGL renderer) and the first of their object rows.
  SpriteList sprites;
  uint32_t spriteFirstObject = 0;
  std::vector<MaterialRecord> materialTable;
  /// Rows of the instance buffer written this frame: the lists' instances (item, material),
  /// then the virtual-geometry jobs' (item; their draws push the material).
  uint32_t instanceWrite = 0;
  /// One indexed indirect command per run of the shared lists, at the run's index, in each
  /// frame record's own buffer: a group of runs is one draw of consecutive commands.
  std::vector<VkDrawIndexedIndirectCommand> commands;
  std::array<Buffer, 2> commandBuffers{};
  /// Whether this frame's commands reached the current record's buffer.
  bool commandsUploaded = false;

  /// Forgets the level's packing (not the command buffers).
  void StartLevel() {
    batchDraws.clear();
    partDraws.clear();
    partFirst.clear();
    valid = false;
    jointHistory.clear();
    maxJoints.clear();
    warnedJoints.clear();
    transparent.clear();
    sprites.ResetLevel();
    commands.clear();
    commandsUploaded = false;
  }
};

}  // namespace qv::vk
