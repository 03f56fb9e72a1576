#pragma once
// Draws a frame's draw lists with OpenGL, for every pass that draws scene geometry: uploads the
// gathered frame's per-item data, then draws a list with one multi-draw-indirect per material
// run and deforming items one by one, setting the per-object, morph and material uniforms.
//
// Buffers (fixed for every program): storage binding 4 morph deltas, 5 model matrices, 9 previous
// model matrices, 10 previous joint matrices; vertex attribute 6 the instance's item index.
// Texture units 0-4 the material's textures (white, flat normal or white where it has none).
//
// Main thread, GL context current from Init to Shutdown.
#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

#include <glm/mat4x4.hpp>

#include "render/frame/DrawLists.h"
#include "render/frame/FrameGather.h"
#include "render/frame/LitVariants.h"
#include "render/frame/RenderStats.h"

namespace qv {

class Material;
class Mesh;
class Scene;
class Shader;
class Texture;
class VirtualGeometryPass;

/// Makes and hands out the lit program's variants.
class LitVariantSource {
 public:
  virtual ~LitVariantSource() = default;
  /// The variant leaving out `omissions` (not 0), in use and holding every uniform value of the
  /// program it stands in for; null when there is none (the program given to Draw draws).
  virtual Shader* UseVariant(uint32_t omissions) = 0;
};

/// How one pass draws a list.
struct SceneDrawStyle {
  /// Sets each material's uniforms and textures; without, only its culling is applied.
  bool withMaterials = true;
  bool cullBackFaces = true;
  /// The program has uPrevModel (motion vectors).
  bool previousModel = false;
  /// The lit program's material inputs: transmission, mirror and contact shadows, with the
  /// screen texture on unit 14. Off for passes that only write depth.
  bool lit = false;
  uint32_t screenTexture = 0;
  bool contactShadows = false;
  /// The scene passes: a transmissive material refracts `transmissionTexture` and the mirror's
  /// materials show `mirrorTexture` (each on unit 14 in place of the screen texture, when not 0).
  bool scenePass = false;
  uint32_t transmissionTexture = 0;
  uint32_t mirrorTexture = 0;
  const std::vector<const Material*>* mirrorMaterials = nullptr;
  /// The virtual-geometry view set drawn after the list (0 camera, 1-4 cascades, 5 local
  /// tiles), -1 none; alpha-masked groups left out, or drawn alone, when asked.
  int vgSet = -1;
  bool skipMaskedVg = false;
  bool onlyMaskedVg = false;
  /// The instanced runs draw with the variant of the lit program that leaves out what their
  /// material and `omissions` (the frame's, FrameLitOmissions) allow; without, with the program
  /// given to Draw.
  LitVariantSource* variants = nullptr;
  uint32_t omissions = 0;
  /// Shading-rate images are on for this pass (only on GPUs that have them): metallic, glossy
  /// and mirror materials turn them off for their draws, the others back on.
  bool shadingRates = false;
};

class SceneDraw {
 public:
  static constexpr int kMaxJoints = 128;
  /// Frames between sweeps of the joint history of skinned entities no longer drawn.
  static constexpr uint64_t kJointSweepFrames = 120;

  SceneDraw();
  ~SceneDraw();
  SceneDraw(const SceneDraw&) = delete;
  SceneDraw& operator=(const SceneDraw&) = delete;

  void Init();
  void Shutdown();
  /// The culled virtual geometry that lists drawn with a vgSet add.
  void SetVirtualGeometry(const VirtualGeometryPass* vg) { virtualGeometry_ = vg; }
  /// Forgets every skinned entity's previous joints (level start).
  void ResetLevel() { jointHistory_.clear(); }

  /// Makes the frame's model matrices, instance ids and indirect commands the GPU's: only the
  /// changed range on the fast path, everything after a rebuild.
  void Upload(const GatheredFrame& frame, const DrawLists& lists, uint64_t frameCounter);
  /// Every item of the uploaded frame has last frame's model matrix.
  bool InstancesStill() const { return instancesStill_; }
  /// Draws a list of this frame with the program in use; counts draws and instances.
  void Draw(Shader& shader, const DrawList& list, const SceneDrawStyle& style, const Scene& scene, RenderStats& stats);
  /// Draws the blended and transmissive parts of these items of this frame, in the order given,
  /// writing depth only for transmissive parts (a blended part lets later ones show through).
  void DrawTransparent(Shader& shader, const std::vector<uint32_t>& items, const SceneDrawStyle& style,
                       const Scene& scene, RenderStats& stats);
  /// Every kJointSweepFrames frames, forgets the joints of skinned entities not drawn for more
  /// than a frame (the sprite pass calls it beside its own sweep).
  void SweepJointHistory(uint64_t frameCounter);
  /// A material's uniforms, textures and culling on the program in use.
  void SetMaterial(Shader& shader, const SceneDrawStyle& style, const Material& material);
  size_t JointHistorySize() const { return jointHistory_.size(); }

 private:
  struct JointHistory {
    uint64_t stamp = 0;
    std::vector<glm::mat4> current;
    std::vector<glm::mat4> previous;
  };

  glm::mat4 SetObjectUniforms(Shader& shader, const SceneDrawStyle& style, const Scene& scene, Entity entity,
                              const glm::mat4& model, const glm::mat4& previousModel);
  void DrawMorphed(Shader& shader, const Scene& scene, Entity entity, const Mesh& mesh, RenderStats& stats);

  const GatheredFrame* frame_ = nullptr;
  const DrawLists* lists_ = nullptr;
  const VirtualGeometryPass* virtualGeometry_ = nullptr;
  uint64_t frameCounter_ = 0;
  // GPU copies of the frame: model and previous model matrices, instance item ids, indirect
  // commands; the previous joints of the skinned entity being drawn.
  uint32_t modelBuffer_ = 0, prevModelBuffer_ = 0, instanceBuffer_ = 0, indirectBuffer_ = 0, prevJointBuffer_ = 0;
  // Items the model buffers were sized for; the fast path rewrites a range only when unchanged.
  size_t uploadedItems_ = 0;
  // Every item's previous model matrix is bit for bit its current one (nothing moved since the
  // last frame), so the instanced draws take the previous matrix from the current one instead of
  // loading a second matrix per vertex: one load a vertex less, the same motion vectors.
  bool instancesStill_ = false;
  // Last frame's joint matrices per skinned entity, for its motion vectors.
  std::unordered_map<uint32_t, JointHistory> jointHistory_;
  std::vector<glm::mat4> joints_;  // scratch
  std::shared_ptr<Texture> whiteSrgb_, whiteLinear_, flatNormal_;
  std::shared_ptr<Material> defaultMaterial_;
};

}  // namespace qv
