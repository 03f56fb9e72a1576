// The walk of a glTF scene: nodes to entities with their names, transforms, parents, meshes and
// lights. Meshes, materials and textures are built in GltfMeshes.cpp.
#include "scene/import/GltfImporter.h"

#include <glm/gtc/matrix_transform.hpp>
#include <glm/gtc/type_ptr.hpp>

#include "app/core/Log.h"
#include "scene/Scene.h"
#include "scene/import/NodeProperties.h"
#include "scene/import/SceneLoading.h"

namespace qv {

namespace {

/// The node's local matrix: its matrix, else translation x rotation x scale.
glm::mat4 LocalMatrix(const gltf::Node& node) {
  if (node.matrix) return glm::make_mat4(node.matrix->data());
  const auto& t = node.translation;
  const auto& r = node.rotation;
  const auto& s = node.scale;
  glm::quat rotation(r[3], r[0], r[1], r[2]);
  return glm::translate(glm::mat4(1.0f), glm::vec3(t[0], t[1], t[2])) * glm::mat4_cast(rotation) *
         glm::scale(glm::mat4(1.0f), glm::vec3(s[0], s[1], s[2]));
}

}  // namespace

std::shared_ptr<PreparedGltf> PrepareGltf(const std::string& path) {
  auto prepared = std::make_shared<PreparedGltf>();
  prepared->path = path;
  std::string error;
  std::filesystem::path file(path);
  if (!gltf::ParseFile(file, prepared->data, error)) return nullptr;
  for (const std::string& warning : gltf::CompatibilityWarnings(prepared->data))
    Log(kLogWarn, "%s: %s", path.c_str(), warning.c_str());
  if (!gltf::LoadBuffers(prepared->data, FileScopeOf(path), error)) return nullptr;
  std::vector<uint8_t> bytes;
  for (size_t i = 0; i < prepared->data.images.size(); ++i) {
    if (!gltf::ImageBytes(prepared->data, static_cast<int>(i), bytes)) continue;
    DecodedImage image;
    if (DecodeImageRGBA8(bytes.data(), bytes.size(), image.pixels, image.width, image.height))
      prepared->images.emplace(static_cast<int>(i), std::move(image));
  }
  // Mesh geometry is plain CPU work: done here, the main thread only makes the Mesh objects.
  BuildPreparedGeometry(*prepared);
  return prepared;
}

GltfImporter::GltfImporter(Scene& scene, const gltf::Document& data, std::string baseFolder, CookedTextures cooked,
                           PreparedGltf* prepared)
    : scene_(scene), data_(data), baseFolder_(std::move(baseFolder)), cooked_(std::move(cooked)), prepared_(prepared) {}

void GltfImporter::Import(bool model, Entity parent) {
  int sceneIndex = data_.scene != gltf::kNone ? data_.scene : data_.scenes.empty() ? gltf::kNone : 0;
  if (sceneIndex == gltf::kNone) return;
  const gltf::Scene& scene = data_.scenes[sceneIndex];
  sceneExtras = scene.extras.is_object() ? scene.extras : nlohmann::json();
  // Before the first node: a node's lightmap UV set depends on the level's lightmap.
  if (!model) ReadWorldSettings();
  ReserveMeshPool();
  for (int node : scene.nodes) {
    size_t before = nodeMap_.size();
    ImportNode(node, parent);
    if (nodeMap_.size() > before) roots.push_back(nodeMap_[before].second);
  }
  // Skins and clips name other nodes' entities: only now do they all exist.
  entityByNode_.assign(data_.nodes.size(), kNullEntity);
  for (const auto& [nodeIndex, entity] : nodeMap_) entityByNode_[static_cast<size_t>(nodeIndex)] = entity;
  for (const auto& [nodeIndex, entity] : nodeMap_) ImportSkin(data_.nodes[static_cast<size_t>(nodeIndex)], entity);
  ImportAnimations();
}

Entity GltfImporter::EntityOfNode(int node) const {
  if (node < 0 || static_cast<size_t>(node) >= entityByNode_.size()) return kNullEntity;
  return entityByNode_[static_cast<size_t>(node)];
}

std::string GltfImporter::ResolvePath(const std::string& text) const { return ResolveAgainst(baseFolder_, text); }

bool GltfImporter::HasJointAncestor(int node) const {
  if (node < 0 || static_cast<size_t>(node) >= data_.nodes.size()) return false;
  // The parse refused cycles and hierarchies deeper than gltf::kMaxNodeDepth.
  for (int p = data_.nodes[node].parent; p != gltf::kNone; p = data_.nodes[p].parent)
    for (const gltf::Skin& skin : data_.skins)
      for (int joint : skin.joints)
        if (joint == p) return true;
  return false;
}

void GltfImporter::ImportNode(int nodeIndex, Entity parent) {
  const gltf::Node& node = data_.nodes[nodeIndex];
  Transform local = TransformFromMatrix(LocalMatrix(node));
  CustomProperties props(node.extras, baseFolder_);
  const bool hasMesh = node.mesh != gltf::kNone;
  const int lightmapSet = scene_.settings.lightmap.empty() ? -1 : props.Int("qv_lightmap_uv", -1);

  // A level of detail joins its parent's renderer and makes no entity of its own.
  if (hasMesh && !IsNull(parent) && props.Int("qv_lod", 0) > 0) {
    if (auto* renderer = scene_.registry.TryGet<MeshRenderer>(parent)) {
      renderer->InsertLod(MeshLod{MeshParts(node.mesh, lightmapSet), props.Number("qv_lod_screen", 0.25f)});
      return;
    }
  }

  Entity entity = scene_.CreateEntity(node.name.empty() ? "Node" : node.name, local);
  if (IsNull(entity)) return;  // the registry is full; it has reported it
  if (!IsNull(parent)) scene_.registry.Emplace<Parent>(entity, Parent{parent});
  nodeMap_.emplace_back(nodeIndex, entity);

  // A sprite node is a flat image instead of its mesh, with or without one.
  const bool sprite = props.Bool("qv_sprite", false);
  if (sprite) ImportSprite(entity, node.extras);
  if (hasMesh && !sprite) {
    MeshRenderer renderer;
    const bool virtualGeometry = props.Bool("qv_virtual", false);
    renderer.parts = MeshParts(node.mesh, lightmapSet, virtualGeometry);
    renderer.castShadows = props.Bool("qv_cast_shadows", true);
    renderer.visible = props.Bool("qv_visible", true);
    if (virtualGeometry)
      for (const MeshPart& part : renderer.parts)
        if (part.mesh) BuildVirtualGeometry(*part.mesh);
    if (props.Bool("qv_mirror", false) && !renderer.parts.empty())
      scene_.registry.Emplace<Mirror>(entity, MakeMirror(renderer.parts));
    scene_.registry.Emplace<MeshRenderer>(entity, std::move(renderer));
  }

  if (hasMesh || sprite) {
    PhysicsBody body = ReadPhysicsBody(props, hasMesh, node.skin != gltf::kNone, HasJointAncestor(nodeIndex));
    if (body.type != BodyType::None && !props.Bool("qv_player_model", false) && !props.Bool("qv_wheel", false))
      scene_.registry.Emplace<PhysicsBody>(entity, body);
    if (hasMesh && !sprite) AddMorphWeights(node, entity);
    // A trigger is an invisible volume unless its maker asked to see it; it never shadows.
    if (auto* renderer = scene_.registry.TryGet<MeshRenderer>(entity); renderer && body.type == BodyType::Trigger) {
      renderer->castShadows = false;
      if (!props.Has("qv_visible")) renderer->visible = false;
    }
  }

  const bool instanced = node.extensions.is_object() && node.extensions.contains("EXT_mesh_gpu_instancing");
  if (hasMesh && instanced && scene_.registry.AllOf<MeshRenderer>(entity)) AddInstances(node, entity);
  AddLight(node, props, entity);
  AddGameplayComponents(props, entity);

  for (int child : node.children) ImportNode(child, entity);
}

}  // namespace qv
