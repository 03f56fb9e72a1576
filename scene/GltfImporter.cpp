// The walk of a glTF scene: nodes to entities with their names, transforms, parents, meshes and
// lights. Meshes, materials and textures are built in GltfMeshes.cpp.
#include "scene/GltfImporter.h"

#include <glm/gtc/matrix_transform.hpp>
#include <glm/gtc/type_ptr.hpp>

#include "scene/Scene.h"

namespace qv {

namespace {

/// A custom property read as a bool: a JSON boolean, or a number (true when not 0).
bool PropertyBool(const nlohmann::json& extras, const char* key, bool fallback) {
  if (!extras.is_object()) return fallback;
  auto it = extras.find(key);
  if (it == extras.end()) return fallback;
  if (it->is_boolean()) return it->get<bool>();
  if (it->is_number()) return it->get<double>() != 0.0;
  return fallback;
}

/// A custom property read as a number: a JSON number, or a boolean (1 or 0).
float PropertyNumber(const nlohmann::json& extras, const char* key, float fallback) {
  if (!extras.is_object()) return fallback;
  auto it = extras.find(key);
  if (it == extras.end()) return fallback;
  if (it->is_boolean()) return it->get<bool>() ? 1.0f : 0.0f;
  if (it->is_number()) return static_cast<float>(it->get<double>());
  return fallback;
}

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
  if (!gltf::LoadBuffers(prepared->data, file.parent_path(), error)) return nullptr;
  std::vector<uint8_t> bytes;
  for (size_t i = 0; i < prepared->data.images.size(); ++i) {
    if (!gltf::ImageBytes(prepared->data, static_cast<int>(i), file.parent_path(), bytes)) continue;
    DecodedImage image;
    if (DecodeImageRGBA8(bytes.data(), bytes.size(), image.pixels, image.width, image.height))
      prepared->images.emplace(static_cast<int>(i), std::move(image));
  }
  // Mesh geometry is plain CPU work: done here, the main thread only makes the Mesh objects.
  for (size_t m = 0; m < prepared->data.meshes.size(); ++m) {
    const auto& primitives = prepared->data.meshes[m].primitives;
    for (size_t p = 0; p < primitives.size(); ++p) {
      PrimitiveGeometry geometry;
      if (BuildPrimitiveGeometry(prepared->data, primitives[p], -1, geometry) == GeometryResult::Built)
        prepared->geometry.emplace(std::make_pair(static_cast<int>(m), static_cast<int>(p)), std::move(geometry));
    }
  }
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
  // A level's world settings and scene script come from sceneExtras; reading them belongs to
  // the world-settings import, which is not part of this importer yet.
  (void)model;
  for (int node : scene.nodes) {
    size_t before = nodeMap_.size();
    ImportNode(node, parent);
    if (nodeMap_.size() > before) roots.push_back(nodeMap_[before].second);
  }
}

std::string GltfImporter::ResolvePath(const std::string& text) const {
  if (text.empty()) return text;
  auto isLetter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
  bool driveRooted = text.size() >= 3 && isLetter(text[0]) && text[1] == ':' && (text[2] == '\\' || text[2] == '/');
  bool network = text.size() > 2 && text[0] == '\\' && text[1] == '\\';
  if (driveRooted || network) return text;
  return (std::filesystem::path(baseFolder_) / std::filesystem::path(text)).string();
}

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
  const nlohmann::json& extras = node.extras;

  Entity entity = scene_.CreateEntity(node.name.empty() ? "Node" : node.name, local);
  if (IsNull(entity)) return;  // the registry is full; CreateEntity has reported it
  if (!IsNull(parent)) scene_.registry.Emplace<Parent>(entity, Parent{parent});
  nodeMap_.emplace_back(nodeIndex, entity);

  if (node.mesh != gltf::kNone) {
    MeshRenderer renderer;
    renderer.parts = MeshParts(node.mesh, -1);
    renderer.castShadows = PropertyBool(extras, "qv_cast_shadows", true);
    renderer.visible = PropertyBool(extras, "qv_visible", true);
    scene_.registry.Emplace<MeshRenderer>(entity, std::move(renderer));
  }

  if (node.light != gltf::kNone) {
    const gltf::Light& source = data_.lights[node.light];
    Light light;
    light.type = source.type == gltf::LightType::Directional ? Light::kSun
                 : source.type == gltf::LightType::Spot      ? Light::kSpot
                                                             : Light::kPoint;
    light.color = glm::vec3(source.color[0], source.color[1], source.color[2]);
    light.intensity = source.intensity;
    light.range = source.range;
    light.innerAngle = source.innerConeAngle;
    light.outerAngle = source.outerConeAngle;
    light.castShadows = PropertyBool(extras, "qv_cast_shadows", true);
    light.sunAngle = PropertyNumber(extras, "qv_sun_angle", 0.0f);
    scene_.registry.Emplace<Light>(entity, light);
  }

  for (int child : node.children) ImportNode(child, entity);
}

}  // namespace qv
