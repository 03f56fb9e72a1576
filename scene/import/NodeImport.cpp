// The parts of a node's import that go beyond its transform and mesh: mirrors, morph weights,
// GPU instances, lights, gameplay components, and the level's own settings.
#include <algorithm>
#include <cmath>
#include <optional>

#include <glm/geometric.hpp>
#include <glm/gtc/quaternion.hpp>

#include "app/core/Log.h"
#include "render/core/Material.h"
#include "render/core/Mesh.h"
#include "render/core/Texture.h"
#include "scene/import/GltfImporter.h"
#include "scene/Scene.h"
#include "scene/gltf/GltfAccessor.h"
#include "scene/import/EmbeddedScriptCheck.h"
#include "scene/import/NodeProperties.h"

namespace qv {

// Fills the scene's settings from the scene-level custom properties. The embedded script comes
// back separately: its source is stored on the scene, while its file name is used here only for
// the check that follows.
void GltfImporter::ReadWorldSettings() {
  SceneScriptProperties script;
  // The qv:: prefix is needed because inside this member the plain name finds the member itself,
  // not the free function.
  qv::ReadWorldSettings(CustomProperties(sceneExtras, baseFolder_), scene_.settings, script);
  scene_.sceneScript = script.source;
  CheckEmbeddedScript(script.fileName, script.source);
}

void GltfImporter::CheckEmbeddedScript(const std::string& fileName, const std::string& embedded) const {
  qv::CheckEmbeddedScript(baseFolder_, fileName, embedded);
}

// Turns the given parts into mirror surfaces in place and derives one plane for all of them: the
// normalised sum of the vertex normals, through the mean vertex position. Four vertices at (±1, 0,
// ±1) with normal (0, 1, 0) sum to (0, 4, 0), length 4, which gives normal (0, 1, 0) and point (0,
// 0, 0).
Mirror GltfImporter::MakeMirror(std::vector<MeshPart>& parts) {
  Mirror mirror;
  // Summed in double so that rounding does not build up over a mesh with many vertices.
  glm::dvec3 normalSum(0.0), positionSum(0.0);
  size_t count = 0;
  for (MeshPart& part : parts) {
    // Its own copy: other nodes drawing the same material stay ordinary surfaces.
    auto material = part.material ? std::make_shared<Material>(*part.material) : std::make_shared<Material>();
    material->mirror = true;
    part.material = std::move(material);
    // A part without a mesh still gets its mirror material, but has no vertices to add to the
    // plane.
    if (!part.mesh) continue;
    for (const Vertex& v : part.mesh->Vertices()) {
      normalSum += glm::dvec3(v.normal);
      positionSum += glm::dvec3(v.position);
      ++count;
    }
  }
  double length = glm::length(normalSum);
  // Normals that cancel out, as on a closed box, give a length near zero and no usable direction.
  // In that case, or without vertices, the mirror keeps its default plane; NaN and infinity are
  // turned away here too.
  if (count != 0 && length > 1e-6 && std::isfinite(length)) {
    mirror.normal = glm::vec3(normalSum / length);
    mirror.point = glm::vec3(positionSum / double(count));
  }
  return mirror;
}

// Gives the entity one weight for each morph target of the mesh's first primitive, and no
// component when there are none. The node must have a mesh, since its index is used unchecked.
void GltfImporter::AddMorphWeights(const gltf::Node& node, Entity entity) {
  const gltf::Mesh& mesh = data_.meshes[node.mesh];
  if (mesh.primitives.empty() || mesh.primitives[0].targets.empty()) return;
  MorphWeights weights;
  weights.defaults.assign(mesh.primitives[0].targets.size(), 0.0f);
  // Weights on the node replace the mesh's own list as a whole; the two are not merged.
  const std::vector<float>& given = node.weights.empty() ? mesh.weights : node.weights;
  // The target count decides the size: with 3 targets, a given list of {0.5} becomes {0.5, 0, 0},
  // and surplus values are left out.
  std::copy_n(given.begin(), std::min(given.size(), weights.defaults.size()), weights.defaults.begin());
  weights.targetNames = mesh.targetNames;
  scene_.registry.Emplace<MorphWeights>(entity, std::move(weights));
}

// Creates one child entity per instance and hands each a copy of the node's renderer and body. The
// entity must already have its MeshRenderer and NameComponent when this runs.
void GltfImporter::AddInstances(const gltf::Node& node, Entity entity) {
  gltf::AccessorReader translations(data_, gltf::FindAttribute(node.instancing, "TRANSLATION"));
  gltf::AccessorReader rotations(data_, gltf::FindAttribute(node.instancing, "ROTATION"));
  gltf::AccessorReader scales(data_, gltf::FindAttribute(node.instancing, "SCALE"));
  // The first valid attribute, in this order, sets the count, not the longest. With 5 translations
  // and 3 rotations there are 5 instances, the last two unrotated; with 2 translations and 5
  // rotations there are 2.
  const size_t count = translations.Valid() ? translations.Count()
                       : rotations.Valid()  ? rotations.Count()
                       : scales.Valid()     ? scales.Count()
                                            : 0;
  // The node itself draws nothing and collides with nothing: its instances do.
  MeshRenderer renderer = std::move(scene_.registry.Get<MeshRenderer>(entity));
  scene_.registry.Remove<MeshRenderer>(entity);
  std::optional<PhysicsBody> body;
  if (const auto* kept = scene_.registry.TryGet<PhysicsBody>(entity)) {
    // Copied before the removal below, which ends the life of the component that `kept` points to.
    body = *kept;
    scene_.registry.Remove<PhysicsBody>(entity);
  }
  const std::string name = scene_.registry.Get<NameComponent>(entity).name;
  for (size_t i = 0; i < count; ++i) {
    // Past the end of a shorter attribute an instance takes that attribute's default.
    Transform transform;
    float v[4];
    if (i < translations.Count()) {
      translations.ReadFloat(i, v, 3);
      transform.position = glm::vec3(v[0], v[1], v[2]);
    }
    if (i < rotations.Count()) {
      rotations.ReadFloat(i, v, 4);
      // The file stores x, y, z, w, while this constructor takes w first.
      glm::quat q(v[3], v[0], v[1], v[2]);
      float length = glm::length(q);
      // A zero or broken rotation would fill the world matrix with NaN.
      transform.rotation = length > 1e-12f && std::isfinite(length) ? q / length : glm::quat(1.0f, 0.0f, 0.0f, 0.0f);
    }
    if (i < scales.Count()) {
      scales.ReadFloat(i, v, 3);
      transform.scale = glm::vec3(v[0], v[1], v[2]);
    }
    Entity instance = scene_.CreateEntity(name + "_" + std::to_string(i), transform);
    // The index counts from 0, so `i` is also the number of instances already made; those stay in
    // the scene.
    if (IsNull(instance)) {
      Log(kLogWarn, "%s: the entity registry is full; made %zu of its %zu instances", name.c_str(), i, count);
      return;
    }
    scene_.registry.Emplace<Parent>(instance, Parent{entity});
    scene_.registry.Emplace<MeshRenderer>(instance, renderer);
    if (body) scene_.registry.Emplace<PhysicsBody>(instance, *body);
  }
}

// A light referenced by the node wins: the early return means area light properties are read only
// on nodes without one.
void GltfImporter::AddLight(const gltf::Node& node, const CustomProperties& props, Entity entity) {
  if (node.light != gltf::kNone) {
    const gltf::Light& source = data_.lights[node.light];
    Light light;
    // Every type other than directional and spot becomes a point light.
    light.type = source.type == gltf::LightType::Directional ? LightKind::Sun
                 : source.type == gltf::LightType::Spot      ? LightKind::Spot
                                                             : LightKind::Point;
    light.color = glm::vec3(source.color[0], source.color[1], source.color[2]);
    light.intensity = source.intensity;
    light.range = source.range;
    light.innerAngle = source.innerConeAngle;
    light.outerAngle = source.outerConeAngle;
    light.castShadows = props.Bool("qv_cast_shadows", true);
    light.sunAngle = props.Number("qv_sun_angle", 0.0f);
    scene_.registry.Emplace<Light>(entity, light);
    return;
  }
  Light area = ReadAreaLight(props);
  // Any type but Area here means the properties describe no area light, so nothing is added.
  if (area.type == LightKind::Area) scene_.registry.Emplace<Light>(entity, area);
}

// The checks are independent, so one entity can collect several components. A flag that is absent
// counts as false and adds nothing.
void GltfImporter::AddGameplayComponents(const CustomProperties& props, Entity entity) {
  Registry& r = scene_.registry;
  const std::string name = r.Get<NameComponent>(entity).name;
  if (props.Bool("qv_player_start", false)) r.Emplace<PlayerStart>(entity);
  if (props.Bool("qv_player_model", false)) r.Emplace<PlayerModel>(entity);
  if (props.Bool("qv_wheel", false)) r.Emplace<Wheel>(entity);
  if (props.Bool("qv_vehicle", false)) r.Emplace<Vehicle>(entity, ReadVehicle(props));
  if (props.Bool("qv_template", false)) r.Emplace<Template>(entity);
  if (props.Bool("qv_breakable", false)) r.Emplace<Breakable>(entity, ReadBreakable(props));
  if (props.Bool("qv_piece", false)) r.Emplace<BreakablePiece>(entity);
  // Either clip property alone is enough to add the component.
  if (props.Has("qv_anim_idle") || props.Has("qv_anim_walk"))
    r.Emplace<CharacterAnimation>(entity, ReadCharacterAnimation(props));
  if (props.Bool("qv_replicate", false)) r.Emplace<Replicated>(entity, Replicated{0, name, {}, false});
  if (props.Bool("qv_ai_agent", false)) r.Emplace<NavAgent>(entity, ReadNavAgent(props));

  if (std::string source = props.Text("qv_script"); !source.empty()) {
    // A script without a name of its own takes the entity's.
    std::string scriptName = props.Text("qv_script_name", name);
    // Must come before the next line, which moves both strings away.
    CheckEmbeddedScript(ScriptFileInName(scriptName), source);
    r.Emplace<Script>(entity, Script{std::move(scriptName), std::move(source)});
  }

  if (SoundSource sound = ReadSoundSource(props); !sound.path.empty()) r.Emplace<SoundSource>(entity, std::move(sound));

  if (props.Bool("qv_particles", false)) {
    std::string texturePath;
    EmitterCorrections corrections;
    ParticleEmitter emitter = ReadParticleEmitter(props, texturePath, corrections);
    // The warning shows the value as authored beside the one the emitter ended up with.
    if (corrections.maxParticles)
      Log(kLogWarn, "%s: \"qv_p_max\" %s is outside 1..%d; the emitter keeps %d particles", name.c_str(),
          props.Object().at("qv_p_max").dump().c_str(), kMaxEmitterParticles, emitter.maxParticles);
    if (corrections.flipbook)
      Log(kLogWarn, "%s: a particle flipbook needs at least one row and one column", name.c_str());
    std::vector<uint8_t> bytes;
    // A missing, unreadable or empty texture file does not stop the emitter from being added; it
    // just gets no texture from here.
    if (!texturePath.empty() && gltf::ReadFileBytes(texturePath, bytes) && !bytes.empty())
      emitter.texture = Texture::FromMemory(bytes.data(), bytes.size(), true);
    r.Emplace<ParticleEmitter>(entity, std::move(emitter));
  }

  if (std::string own = CustomPropsText(props); !own.empty())
    r.Emplace<CustomProps>(entity, CustomProps{std::move(own)});
}

}  // namespace qv
