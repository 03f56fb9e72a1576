// Levels whose nodes carry `qv_` properties, written as glTF files and loaded: levels of detail,
// mirrors, bodies and triggers, morph weights, GPU instances, lights, gameplay components, the
// level's world settings and the embedded-script check.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <memory>

#include "render/core/Material.h"
#include "render/core/Mesh.h"
#include "scene/Scene.h"
#include "scene/import/EmbeddedScriptCheck.h"
#include "scene/import/NodeProperties.h"
#include "scene/import/SceneLoading.h"
#include "tests/support/CaptureStderr.h"
#include "tests/support/GltfWriter.h"
#include "tests/support/ShowcaseLevel.h"
#include "tests/support/TempDir.h"

namespace qv {
namespace {

using nlohmann::json;
using test::GltfWriter;

/// A unit quad in the XY plane facing +Z (normals given), with a material; returns the mesh.
int AddQuad(GltfWriter& w, glm::vec3 normal = {0, 0, 1}) {
  // The material is appended once per writer, so each quad of a level shares "Stone". The mirror
  // test relies on that sharing.
  if (!w.doc.contains("materials")) w.Append("materials", {{"name", "Stone"}});
  // The corners run from 0 to 2 in X and Y, which puts the centre at (1, 1, 0). Both triangles
  // wind counter-clockwise seen from +Z, in agreement with the default normal.
  int mesh = w.AddTriangles({0, 0, 0, 2, 0, 0, 0, 2, 0, 2, 2, 0}, {0, 1, 2, 2, 1, 3}, 0);
  std::vector<float> normals;
  // One normal per corner: glTF wants every attribute of a primitive to have as many elements as
  // POSITION, here four.
  for (int i = 0; i < 4; ++i) normals.insert(normals.end(), {normal.x, normal.y, normal.z});
  w.doc["meshes"][mesh]["primitives"][0]["attributes"]["NORMAL"] = w.AddFloats(normals, "VEC3");
  return mesh;
}

// A loaded level together with the folder it came from. Tests build expected paths from `dir`, and
// one loads the same file a second time, so the folder has to last as long as the scene.
struct Loaded {
  test::TempDir dir;
  Scene scene;
  // What LoadLevel wrote to stderr, for the tests that look for a warning or the summary.
  std::string log;
  Entity operator[](const char* name) const { return scene.FindEntity(name); }
  // Null stands both for a missing entity and for an entity without a T. A test that expects null
  // therefore does not show that the entity exists, and one that expects a component asserts
  // non-null before it dereferences.
  template <class T>
  const T* Get(const char* name) const {
    Entity e = scene.FindEntity(name);
    return IsNull(e) ? nullptr : scene.registry.TryGet<T>(e);
  }
};

/// Writes the level as levels/level.gltf in a fresh folder (after `prepare` adds files) and
/// loads it.
std::unique_ptr<Loaded> Load(const GltfWriter& w, const std::function<void(const test::TempDir&)>& prepare = {}) {
  auto loaded = std::make_unique<Loaded>();
  if (prepare) prepare(loaded->dir);
  // The level sits one folder down, so a relative sound or image name that resolves against the
  // level's own folder gives a path under levels/, distinct from the temp folder itself.
  auto path = w.Write(loaded->dir / "levels" / "level.gltf", GltfWriter::Form::GltfWithBin).string();
  // Capturing starts after the files are written, so the log holds the output of the load alone.
  test::CaptureStderr err;
  // EXPECT rather than ASSERT, because ASSERT_TRUE returns without a value and does not compile in
  // a function that returns one. After a failed load the test goes on with whatever the scene
  // holds.
  EXPECT_TRUE(LoadLevel(loaded->scene, path));
  loaded->log = err.Text();
  return loaded;
}

TEST(NodeImport, LevelsOfDetailJoinTheirParentSortedAndMakeNoEntity) {
  GltfWriter w;
  int mesh = AddQuad(w);
  // Has no level-of-detail key itself. It checks that whatever hangs below such a node goes with
  // it and does not turn up as a stray entity.
  int grandchild = w.AddNode({{"name", "Lost"}}, false);
  int near = w.AddNode({{"name", "Near"},
                        {"mesh", mesh},
                        {"extras", {{"qv_lod", 1}, {"qv_lod_screen", 0.1}}},
                        {"children", {grandchild}}},
                       false);
  int far = w.AddNode({{"name", "Far"}, {"mesh", mesh}, {"extras", {{"qv_lod", 2}, {"qv_lod_screen", 0.5}}}}, false);
  // 1e39 is a valid double but lies beyond the largest float, about 3.4e38, so it is not finite
  // once narrowed.
  int odd = w.AddNode({{"name", "Odd"}, {"mesh", mesh}, {"extras", {{"qv_lod", 3}, {"qv_lod_screen", 1e39}}}}, false);
  w.AddNode({{"name", "Statue"}, {"mesh", mesh}, {"children", {near, far, odd}}});
  // Under a parent without a renderer a "qv_lod" node is an ordinary node.
  int orphan = w.AddNode({{"name", "Orphan"}, {"mesh", mesh}, {"extras", {{"qv_lod", 1}}}}, false);
  w.AddNode({{"name", "Empty"}, {"children", {orphan}}});
  // An empty object gives a node without a name, mesh or children.
  w.AddNode(json::object());
  w.AddNode(json::object());
  auto l = Load(w);

  const auto* statue = l->Get<MeshRenderer>("Statue");
  ASSERT_NE(statue, nullptr);
  // An assertion, since the lines below index three entries and would read past the end of a
  // shorter list.
  ASSERT_EQ(statue->lods.size(), 3u);
  EXPECT_EQ(statue->lods[0].screenThreshold, 0.5f);
  EXPECT_EQ(statue->lods[1].screenThreshold, 0.25f);  // a threshold that is not finite: the default
  EXPECT_EQ(statue->lods[2].screenThreshold, 0.1f);
  EXPECT_EQ(statue->lods[0].parts.size(), 1u);
  for (const char* gone : {"Near", "Far", "Odd", "Lost"}) EXPECT_TRUE(IsNull((*l)[gone])) << gone;
  EXPECT_NE(l->Get<MeshRenderer>("Orphan"), nullptr);
  // Two nameless nodes, both called Node.
  int nodes = 0;
  // FindEntity yields a single entity for a name, so duplicates have to be counted over all the
  // name components.
  for (Entity e : l->scene.registry.View<NameComponent>())
    nodes += l->scene.registry.Get<NameComponent>(e).name == "Node";
  EXPECT_EQ(nodes, 2);
}

TEST(NodeImport, MirrorsGetTheirOwnMaterialAndPlane) {
  GltfWriter w;
  int mesh = AddQuad(w);
  // The three normals (0,0,1), (0,0,-1) and (0,0,0) add up to zero, so no facing can be derived
  // from them. The mirror then gets the fallback plane: normal +Z through the origin, and not
  // through the middle of the triangle.
  int cancelling = w.AddTriangles({0, 0, 0, 1, 0, 0, 0, 1, 0}, {}, 0);
  w.doc["meshes"][cancelling]["primitives"][0]["attributes"]["NORMAL"] =
      w.AddFloats({0, 0, 1, 0, 0, -1, 0, 0, 0}, "VEC3");
  // The flag may be a number, as here, or a boolean, as on Flat.
  w.AddNode({{"name", "Glass"}, {"mesh", mesh}, {"extras", {{"qv_mirror", 1}}}});
  w.AddNode({{"name", "Wall"}, {"mesh", mesh}});
  w.AddNode({{"name", "Flat"}, {"mesh", cancelling}, {"extras", {{"qv_mirror", true}}}});
  auto l = Load(w);

  const auto* glass = l->Get<MeshRenderer>("Glass");
  const auto* wall = l->Get<MeshRenderer>("Wall");
  ASSERT_TRUE(glass && wall);
  // Glass and Wall use the same mesh and the same "Stone" material in the file. The mirror flag
  // must go on a copy that belongs to Glass; set on the shared material, it would turn Wall into a
  // mirror too.
  EXPECT_TRUE(glass->parts[0].material->mirror);
  EXPECT_EQ(glass->parts[0].material->name, "Stone");
  EXPECT_FALSE(wall->parts[0].material->mirror);
  EXPECT_EQ(glass->parts[0].mesh, wall->parts[0].mesh);  // geometry is still shared
  const auto* plane = l->Get<Mirror>("Glass");
  ASSERT_NE(plane, nullptr);
  EXPECT_EQ(plane->normal, glm::vec3(0, 0, 1));
  // The middle of the quad: its corners average to (0+2+0+2)/4 = 1 in X and likewise in Y.
  EXPECT_EQ(plane->point, glm::vec3(1, 1, 0));
  EXPECT_EQ(l->Get<Mirror>("Wall"), nullptr);
  const auto* flat = l->Get<Mirror>("Flat");
  ASSERT_NE(flat, nullptr);
  EXPECT_EQ(flat->normal, glm::vec3(0, 0, 1));
  EXPECT_EQ(flat->point, glm::vec3(0));
}

// Which nodes get a physics body. A mesh without "qv_body" gets a static one, while wheels, player
// models and skinned meshes get none, for Tyre even against an explicit "dynamic".
TEST(NodeImport, BodiesTriggersAndRigs) {
  GltfWriter w;
  int mesh = AddQuad(w);
  w.AddNode({{"name", "Crate"}, {"mesh", mesh}, {"extras", {{"qv_body", "dynamic"}, {"qv_mass", 20}}}});
  w.AddNode({{"name", "Ground"}, {"mesh", mesh}});
  // A trigger's mesh is hidden unless "qv_visible" asks for it. It casts no shadow in either case,
  // as Shown checks.
  w.AddNode({{"name", "Zone"}, {"mesh", mesh}, {"extras", {{"qv_body", "trigger"}}}});
  w.AddNode({{"name", "Shown"}, {"mesh", mesh}, {"extras", {{"qv_body", "trigger"}, {"qv_visible", true}}}});
  w.AddNode({{"name", "Tyre"}, {"mesh", mesh}, {"extras", {{"qv_body", "dynamic"}, {"qv_wheel", 1}}}});
  w.AddNode({{"name", "Avatar"}, {"mesh", mesh}, {"extras", {{"qv_player_model", true}}}});
  w.AddNode({{"name", "Marker"}, {"extras", {{"qv_body", "static"}}}});
  int sword = w.AddNode({{"name", "Sword"}, {"mesh", mesh}, {"extras", {{"qv_body", "kinematic"}}}}, false);
  int shield = w.AddNode({{"name", "Shield"}, {"mesh", mesh}, {"extras", {{"qv_body", "static"}}}}, false);
  // Hand becomes the joint of the skin below, so Sword and Shield hang under an animated joint.
  // The kinematic one keeps its body, marked to follow the joint; the static one loses it.
  int hand = w.AddNode({{"name", "Hand"}, {"children", {sword, shield}}}, false);
  int skinned = w.AddNode({{"name", "Knight"}, {"mesh", mesh}, {"skin", 0}, {"children", {hand}}});
  (void)skinned;
  // Knight already refers to skin 0. The order does not matter, because the indices are resolved
  // only when the finished file is loaded.
  w.Append("skins", {{"joints", {hand}}});
  auto l = Load(w);

  ASSERT_NE(l->Get<PhysicsBody>("Crate"), nullptr);
  EXPECT_EQ(l->Get<PhysicsBody>("Crate")->shape, BodyShape::Convex);
  EXPECT_EQ(l->Get<PhysicsBody>("Crate")->mass, 20.0f);
  EXPECT_EQ(l->Get<PhysicsBody>("Ground")->type, BodyType::Static);
  EXPECT_EQ(l->Get<PhysicsBody>("Tyre"), nullptr);
  EXPECT_EQ(l->Get<PhysicsBody>("Avatar"), nullptr);
  EXPECT_EQ(l->Get<PhysicsBody>("Marker"), nullptr);  // a static body needs something to collide with
  EXPECT_EQ(l->Get<PhysicsBody>("Knight"), nullptr);  // skinned: none by default
  EXPECT_EQ(l->Get<PhysicsBody>("Shield"), nullptr);  // static below a joint
  ASSERT_NE(l->Get<PhysicsBody>("Sword"), nullptr);
  EXPECT_TRUE(l->Get<PhysicsBody>("Sword")->followsJoint);

  const auto* zone = l->Get<MeshRenderer>("Zone");
  const auto* shown = l->Get<MeshRenderer>("Shown");
  ASSERT_TRUE(zone && shown);
  EXPECT_FALSE(zone->visible);
  EXPECT_FALSE(zone->castShadows);
  EXPECT_TRUE(shown->visible);
  EXPECT_FALSE(shown->castShadows);
  EXPECT_TRUE(l->Get<MeshRenderer>("Ground")->visible);
}

TEST(NodeImport, MorphWeightsFromTheNodeElseTheMesh) {
  GltfWriter w;
  int mesh = AddQuad(w);
  // Twelve floats are four vec3 offsets, one per corner of the quad. Both targets below can share
  // the accessor, since only the weights and names are checked.
  int delta = w.AddFloats(std::vector<float>(12, 0.5f), "VEC3");
  w.doc["meshes"][mesh]["primitives"][0]["targets"] = json::array({{{"POSITION", delta}}, {{"POSITION", delta}}});
  w.doc["meshes"][mesh]["weights"] = {0.3};
  w.doc["meshes"][mesh]["extras"] = {{"targetNames", {"Smile", "Blink"}}};
  w.AddNode({{"name", "Face"}, {"mesh", mesh}, {"weights", {1, 0.25, 9}}});
  w.AddNode({{"name", "Mask"}, {"mesh", mesh}});
  auto l = Load(w);
  const auto* face = l->Get<MorphWeights>("Face");
  const auto* mask = l->Get<MorphWeights>("Mask");
  ASSERT_TRUE(face && mask);
  // The defaults have one weight per morph target, here two. Face's third weight, 9, is dropped;
  // Mask has no weights of its own, takes the mesh's 0.3 and is filled up with 0.
  EXPECT_EQ(face->defaults, (std::vector<float>{1, 0.25f}));
  EXPECT_EQ(mask->defaults, (std::vector<float>{0.3f, 0}));
  EXPECT_EQ(face->targetNames, (std::vector<std::string>{"Smile", "Blink"}));
  // Loading fills the defaults only, so a fresh level has no overrides.
  EXPECT_TRUE(face->overrides.empty());
}

// Three translations make three instances, though there are only two rotations and one scale. Each
// instance is a child entity named after the node plus its index, and takes identity or 1 where an
// attribute has run out.
TEST(NodeImport, InstancesShareTheMeshAndTakeDefaultsPastShortAttributes) {
  GltfWriter w;
  int mesh = AddQuad(w);
  int moves = w.AddFloats({0, 0, 0, 4, 0, 0, 8, 0, 0}, "VEC3");
  int turns = w.AddFloats({0, 0, 0, 0, 0, 0, 2, 0}, "VEC4");  // a zero rotation, then a scaled one
  int sizes = w.AddFloats({2, 2, 2}, "VEC3");
  w.AddNode({{"name", "Pillar"},
             {"mesh", mesh},
             {"extras", {{"qv_body", "dynamic"}}},
             {"extensions",
              {{"EXT_mesh_gpu_instancing",
                {{"attributes", {{"TRANSLATION", moves}, {"ROTATION", turns}, {"SCALE", sizes}}}}}}}});
  // With the extension present but without attributes there are no instances, and the node does
  // not fall back to drawing its mesh once.
  w.AddNode({{"name", "Bare"},
             {"mesh", mesh},
             {"extensions", {{"EXT_mesh_gpu_instancing", {{"attributes", json::object()}}}}}});
  auto l = Load(w);

  Entity pillar = (*l)["Pillar"];
  // The node stays as the parent only. Its renderer and body go to the instances; left here as
  // well, they would add a fourth pillar.
  EXPECT_EQ(l->Get<MeshRenderer>("Pillar"), nullptr);
  EXPECT_EQ(l->Get<PhysicsBody>("Pillar"), nullptr);
  const Registry& r = l->scene.registry;
  const char* names[] = {"Pillar_0", "Pillar_1", "Pillar_2"};
  for (const char* name : names) {
    Entity e = (*l)[name];
    ASSERT_FALSE(IsNull(e)) << name;
    EXPECT_EQ(r.Get<Parent>(e).entity, pillar);
    EXPECT_EQ(r.Get<PhysicsBody>(e).type, BodyType::Dynamic);
    // Compares pointers: the instances share one mesh and do not hold copies of it.
    EXPECT_EQ(r.Get<MeshRenderer>(e).parts[0].mesh, r.Get<MeshRenderer>((*l)["Pillar_0"]).parts[0].mesh);
  }
  EXPECT_TRUE(IsNull((*l)["Pillar_3"]));
  const Transform& t0 = r.Get<Transform>((*l)["Pillar_0"]);
  const Transform& t1 = r.Get<Transform>((*l)["Pillar_1"]);
  const Transform& t2 = r.Get<Transform>((*l)["Pillar_2"]);
  EXPECT_EQ(t0.rotation, glm::quat(1, 0, 0, 0));  // zero rotation: identity
  EXPECT_EQ(t0.scale, glm::vec3(2));
  // glTF stores x, y, z, w, so the second rotation (0, 0, 2, 0) has z = 2. Normalised, z is 1,
  // which glm's constructor takes as its last argument because it starts with w.
  EXPECT_EQ(t1.rotation, glm::quat(0, 0, 0, 1));  // normalised (w, x, y, z)
  EXPECT_EQ(t1.scale, glm::vec3(1));              // past the scales' end
  EXPECT_EQ(t2.position, glm::vec3(8, 0, 0));
  EXPECT_EQ(t2.rotation, glm::quat(1, 0, 0, 0));  // past the rotations' end
  EXPECT_EQ(l->Get<MeshRenderer>("Bare"), nullptr);
  EXPECT_TRUE(IsNull((*l)["Bare_0"]));
}

TEST(NodeImport, AFullRegistryStopsTheInstancesWithOneWarning) {
  GltfWriter w;
  int mesh = AddQuad(w);
  // Thirty floats are ten vec3 translations, hence ten instances, all at the origin.
  int moves = w.AddFloats(std::vector<float>(30, 0.0f), "VEC3");
  w.AddNode({{"name", "Grass"},
             {"mesh", mesh},
             {"extensions", {{"EXT_mesh_gpu_instancing", {{"attributes", {{"TRANSLATION", moves}}}}}}}});
  // Does without Load, which imports into a new scene: here the registry has to be nearly full
  // before the import starts.
  test::TempDir dir;
  auto path = w.Write(dir / "grass.gltf", GltfWriter::Form::GltfWithBin).string();
  Scene scene;
  // Leaves room for the node and four of its ten instances.
  while (scene.registry.Size() < kEntityIndexMask - 5) scene.registry.Create();
  test::CaptureStderr err;
  LoadModel(scene, path, kNullEntity);
  std::string log = err.Text();
  // Grass itself takes one of the five free places, so instances 0 to 3 fit and instance 4 is the
  // first one refused. What was made before the limit stays.
  EXPECT_FALSE(IsNull(scene.FindEntity("Grass_3")));
  EXPECT_TRUE(IsNull(scene.FindEntity("Grass_4")));
  EXPECT_NE(log.find("Grass: the entity registry is full; made 4 of its 10 instances"), std::string::npos) << log;
}

TEST(NodeImport, PunctualLightsWinOverAreaLights) {
  GltfWriter w;
  w.doc["extensions"]["KHR_lights_punctual"]["lights"] = json::array({{{"type", "directional"}, {"intensity", 3}}});
  // The punctual light decides type and intensity, so the area power of 50 is ignored. The sun
  // angle and the shadow switch still apply to it.
  w.AddNode({{"name", "Sun"},
             {"extensions", {{"KHR_lights_punctual", {{"light", 0}}}}},
             {"extras", {{"qv_area_power", 50}, {"qv_sun_angle", 0.01}, {"qv_cast_shadows", 0}}}});
  // The same area power without a punctual light makes an area light, with "qv_area_size" read as
  // width, then height.
  w.AddNode({{"name", "Panel"}, {"extras", {{"qv_area_power", 50}, {"qv_area_size", {2, 1}}}}});
  auto l = Load(w);
  const auto* sun = l->Get<Light>("Sun");
  ASSERT_NE(sun, nullptr);
  EXPECT_EQ(sun->type, LightKind::Sun);
  EXPECT_EQ(sun->intensity, 3.0f);
  EXPECT_FLOAT_EQ(sun->sunAngle, 0.01f);
  EXPECT_FALSE(sun->castShadows);
  const auto* panel = l->Get<Light>("Panel");
  ASSERT_NE(panel, nullptr);
  EXPECT_EQ(panel->type, LightKind::Area);
  EXPECT_EQ(panel->areaWidth, 2.0f);
}

// Both rounds write the same mesh with a second UV set and "qv_lightmap_uv"; only the scene's
// "qv_lightmap" differs. Without it the vertices keep (-1, -1). The image lm.png is not written,
// so the key alone decides.
TEST(NodeImport, LightmapUvSetOnlyWithALevelLightmap) {
  for (bool lightmap : {false, true}) {
    GltfWriter w;
    int mesh = AddQuad(w);
    w.doc["meshes"][mesh]["primitives"][0]["attributes"]["TEXCOORD_1"] =
        w.AddFloats({0.5, 0.25, 1, 0, 0, 1, 1, 1}, "VEC2");
    w.AddNode({{"name", "Floor"}, {"mesh", mesh}, {"extras", {{"qv_lightmap_uv", 1}}}});
    if (lightmap) w.doc["scenes"][0]["extras"] = {{"qv_lightmap", "lm.png"}};
    auto l = Load(w);
    const auto* floor = l->Get<MeshRenderer>("Floor");
    ASSERT_NE(floor, nullptr);
    EXPECT_EQ(floor->parts[0].mesh->Vertices()[0].lightmapUv, lightmap ? glm::vec2(0.5, 0.25) : glm::vec2(-1))
        << lightmap;
  }
}

TEST(NodeImport, GameplayComponentsInOrder) {
  GltfWriter w;
  w.AddNode({{"name", "Start"}, {"extras", {{"qv_player_start", 1}}}});
  // "qv_template" is present but 0, which counts as off: the key's presence is not enough to make
  // a Template.
  w.AddNode({{"name", "Car"},
             {"extras", {{"qv_vehicle", true}, {"qv_vehicle_torque", 800}, {"qv_replicate", 1}, {"qv_template", 0}}}});
  w.AddNode({{"name", "Vase"}, {"extras", {{"qv_breakable", 1}, {"qv_break_strength", 5}, {"qv_piece", 1}}}});
  // `false` is no clip name. The key still brings in a CharacterAnimation, with an empty walk
  // clip.
  w.AddNode({{"name", "Guard"}, {"extras", {{"qv_anim_walk", false}, {"qv_ai_agent", 1}, {"qv_ai_speed", 2}}}});
  w.AddNode({{"name", "Door"}, {"extras", {{"qv_script", "print('door')"}, {"qv_script_name", "Door (door.lua)"}}}});
  w.AddNode({{"name", "Sign"}, {"extras", {{"qv_script", "x = 1"}}}});
  // An empty source makes no Script even with a name given, which is why the summary checked below
  // counts two scripts: Door and Sign.
  w.AddNode({{"name", "Mute"}, {"extras", {{"qv_script", ""}, {"qv_script_name", "Mute"}}}});
  // No hum.ogg is written: the import stores the full path without needing the file.
  w.AddNode({{"name", "Hum"}, {"extras", {{"qv_sound", "hum.ogg"}, {"qv_sound_autoplay", 1}}}});
  w.AddNode({{"name", "Fire"}, {"extras", {{"qv_particles", 1}, {"qv_p_max", 5000000}, {"qv_p_texture", "none.png"}}}});
  // Keys without the "qv_" prefix are gathered as custom properties. nlohmann::json keeps object
  // keys sorted, so hp and ab, written in this order, come out as ab, hp; "qv_body" is left out.
  w.AddNode({{"name", "Chest"}, {"extras", {{"qv_body", "dynamic"}, {"hp", 3}, {"ab", 1}}}});
  auto l = Load(w);

  EXPECT_NE(l->Get<PlayerStart>("Start"), nullptr);
  ASSERT_NE(l->Get<Vehicle>("Car"), nullptr);
  EXPECT_EQ(l->Get<Vehicle>("Car")->engineTorque, 800.0f);
  EXPECT_EQ(l->Get<Template>("Car"), nullptr);
  ASSERT_NE(l->Get<Replicated>("Car"), nullptr);
  EXPECT_EQ(l->Get<Replicated>("Car")->source, "Car");
  EXPECT_EQ(l->Get<Breakable>("Vase")->strength, 5.0f);
  EXPECT_EQ(l->Get<BreakablePiece>("Vase")->despawnTime, -1.0f);
  ASSERT_NE(l->Get<CharacterAnimation>("Guard"), nullptr);
  EXPECT_EQ(l->Get<CharacterAnimation>("Guard")->walkClip, "");
  EXPECT_EQ(l->Get<NavAgent>("Guard")->speed, 2.0f);
  ASSERT_NE(l->Get<Script>("Door"), nullptr);
  EXPECT_EQ(l->Get<Script>("Door")->name, "Door (door.lua)");
  EXPECT_EQ(l->Get<Script>("Door")->source, "print('door')");
  // Without "qv_script_name" the script is named after its node.
  EXPECT_EQ(l->Get<Script>("Sign")->name, "Sign");
  EXPECT_EQ(l->Get<Script>("Mute"), nullptr);
  ASSERT_NE(l->Get<SoundSource>("Hum"), nullptr);
  EXPECT_EQ(l->Get<SoundSource>("Hum")->path, (l->dir / "levels" / "hum.ogg").string());
  EXPECT_TRUE(l->Get<SoundSource>("Hum")->autoplay);
  ASSERT_NE(l->Get<ParticleEmitter>("Fire"), nullptr);
  // The count is clamped to the limit rather than refused, and the log names the node, the key and
  // the accepted range.
  EXPECT_EQ(l->Get<ParticleEmitter>("Fire")->maxParticles, kMaxEmitterParticles);
  EXPECT_EQ(l->Get<ParticleEmitter>("Fire")->texture, nullptr);  // a missing image is no texture
  EXPECT_NE(l->log.find("Fire: \"qv_p_max\" 5000000 is outside 1..200000"), std::string::npos) << l->log;
  ASSERT_NE(l->Get<CustomProps>("Chest"), nullptr);
  EXPECT_EQ(l->Get<CustomProps>("Chest")->json, R"({"ab":1,"hp":3})");
  EXPECT_EQ(l->Get<CustomProps>("Car"), nullptr);
  EXPECT_NE(l->log.find("0 meshes, 0 lights, 0 animations, 2 scripts"), std::string::npos) << l->log;
}

TEST(WorldSettingsImport, ALevelTakesItsSceneSettingsAndAModelNever) {
  GltfWriter w;
  w.AddNode({{"name", "Thing"}});
  // The file holds the editor's Z-up values. Gravity is a plain strength, turned into a vector
  // down the engine's Y axis, and the camera (0, -5, 2) becomes (x, z, -y) = (0, 2, 5). Giving a
  // camera position also switches to the fixed camera.
  w.doc["scenes"][0]["extras"] = {{"qv_sky_horizon", {0.1, 0.9, 0.2}},
                                  {"qv_gravity", 3},
                                  {"qv_player", "none"},
                                  {"qv_camera_position", {0, -5, 2}},
                                  {"qv_scene_script", "print('level')"},
                                  {"qv_grade_lut", "lut.png"}};
  auto l = Load(w);
  const WorldSettings& s = l->scene.settings;
  EXPECT_EQ(s.skyHorizon, glm::vec3(0.1f, 0.9f, 0.2f));
  EXPECT_EQ(s.gravity, glm::vec3(0, -3, 0));
  EXPECT_FALSE(s.playerEnabled);
  EXPECT_TRUE(s.fixedCamera);
  EXPECT_EQ(s.cameraPosition, glm::vec3(0, 2, 5));
  EXPECT_EQ(s.gradingLut, (l->dir / "levels" / "lut.png").string());
  EXPECT_EQ(l->scene.sceneScript, "print('level')");

  // The same file placed as a model must leave the scene's settings and script alone; otherwise
  // adding a prop could change the gravity or sky of the level around it.
  Scene other;
  LoadModel(other, (l->dir / "levels" / "level.gltf").string(), kNullEntity);
  EXPECT_EQ(other.settings.gravity, WorldSettings().gravity);
  EXPECT_TRUE(other.settings.playerEnabled);
  EXPECT_EQ(other.sceneScript, "");
}

TEST(EmbeddedScriptCheck, NormalisesLineEndsAndTrailingBlanksOnly) {
  // CRLF becomes LF, giving "a\nb\n\n  \n"; then the spaces and line feeds at the end go. The
  // break between a and b stays.
  EXPECT_EQ(NormalizeScriptText("a\r\nb\r\n\n  \n"), "a\nb");
  // A tab is not among the trailing blanks removed, nor is the leading space in the next case.
  EXPECT_EQ(NormalizeScriptText("a\t"), "a\t");
  EXPECT_EQ(NormalizeScriptText(" a \r"), " a");
  EXPECT_EQ(NormalizeScriptText("\r\n \n"), "");
}

/// Runs the check for `name` in a level folder at dir/game/levels and returns what it logged.
std::string Check(const test::TempDir& dir, const std::string& name, const std::string& embedded) {
  // Each call has a capture of its own, so an empty result means that this call logged nothing,
  // whatever earlier calls did.
  test::CaptureStderr err;
  CheckEmbeddedScript((dir / "game" / "levels").string(), name, embedded);
  return err.Text();
}

TEST(EmbeddedScriptCheck, WarnsOncePerChangedFile) {
  test::TempDir dir;
  const std::string kWarning =
      "has changed since this file was exported: the game runs the older copy inside it. "
      "Export it again from Blender to use the new one.";
  dir.Write("game/levels/scripts/door.lua", "open()\r\nclose()\r\n\n");
  // Would cause a warning if it were compared, so the silence for door.lua shows that the search
  // stops at the level's own scripts folder.
  dir.Write("game/scripts/door.lua", "something else");
  dir.Write("game/scripts/lamp.lua", "on()\t");
  dir.Write("game/levels/door.lua.bak", "old");
  dir.Write("game/levels/door.txt", "old");
  // Same text but for line ends and trailing newlines: silent; the level's scripts folder wins
  // over its parent's.
  EXPECT_EQ(Check(dir, "door.lua", "open()\nclose()"), "");
  // A trailing tab is a change.
  std::string lamp = (dir / "game" / "scripts" / "lamp.lua").string();
  std::string first = Check(dir, "lamp.lua", "on()");
  EXPECT_NE(first.find(lamp + " " + kWarning), std::string::npos) << first;
  // The check remembers across calls what it has warned about; the text still differs here, yet
  // the second call is silent.
  EXPECT_EQ(Check(dir, "lamp.lua", "on()"), "");  // once per run
  // door.lua.bak is compared although it does not end in .lua, whereas door.txt, which also
  // differs, is passed over. Both lie directly in the level folder, which is searched as well.
  EXPECT_NE(Check(dir, "door.lua.bak", "new").find("door.lua.bak " + kWarning), std::string::npos);
  EXPECT_EQ(Check(dir, "door.txt", "new"), "");
  EXPECT_EQ(Check(dir, "missing.lua", "x"), "");
  EXPECT_EQ(Check(dir, "a.lua", ""), "");
}

TEST(EmbeddedScriptCheck, OnlyRegularFilesAreRead) {
  test::TempDir dir;
  // mkfifo does not create missing parent folders, so they have to exist first.
  std::filesystem::create_directories(dir / "game" / "levels" / "scripts");
  // A FIFO would block the load for ever; a folder cannot be compared. Both are passed over
  // for the next candidate.
  ASSERT_EQ(mkfifo((dir / "game" / "levels" / "scripts" / "door.lua").c_str(), 0600), 0);
  // Occupies the second place searched, the parent's scripts folder, with a directory of the
  // script's name.
  std::filesystem::create_directories(dir / "game" / "scripts" / "door.lua");
  // The third place holds the only regular file. Its text differs, so a warning with this very
  // path proves that both entries before it were skipped.
  dir.Write("game/levels/door.lua", "changed");
  std::string log = Check(dir, "door.lua", "original");
  EXPECT_NE(log.find((dir / "game" / "levels" / "door.lua").string() + " has changed"), std::string::npos) << log;
}

}  // namespace
}  // namespace qv

namespace qv {
namespace {

// The showcase carries every group of keys at once: each arrives as its components.
TEST(NodeImport, TheShowcaseLevelHasEveryGroup) {
  test::TempDir dir;
  std::string level = test::WriteShowcase(dir.Path()).string();
  Scene scene;
  // Starts before the load so that the last check sees the script warnings of the import.
  test::CaptureStderr err;
  ASSERT_TRUE(LoadLevel(scene, level));
  const Registry& r = scene.registry;
  EXPECT_EQ(r.Count<PlayerStart>(), 1u);
  EXPECT_EQ(r.Count<Mirror>(), 1u);
  EXPECT_EQ(r.Count<Vehicle>(), 1u);
  EXPECT_EQ(r.Count<Wheel>(), 4u);
  EXPECT_EQ(r.Count<Breakable>(), 1u);
  EXPECT_EQ(r.Count<NavAgent>(), 1u);
  EXPECT_EQ(r.Count<CharacterAnimation>(), 1u);
  EXPECT_EQ(r.Count<Script>(), 1u);
  EXPECT_EQ(r.Count<SoundSource>(), 1u);
  EXPECT_EQ(r.Count<ParticleEmitter>(), 1u);
  EXPECT_EQ(r.Count<Replicated>(), 2u);
  EXPECT_EQ(r.Count<MorphWeights>(), 1u);
  EXPECT_EQ(r.Count<Template>(), 1u);
  EXPECT_EQ(r.Count<CustomProps>(), 1u);
  EXPECT_EQ(r.Count<Light>(), 3u);
  // Instance numbers start at 0, so finding Pillar_5 means that at least six were made.
  EXPECT_FALSE(IsNull(scene.FindEntity("Pillar_5")));
  EXPECT_EQ(r.Get<MeshRenderer>(scene.FindEntity("Statue")).lods.size(), 1u);
  EXPECT_EQ(scene.settings.skyHorizon, glm::vec3(0.3f, 0.9f, 0.35f));
  // The final line feed is still there: imported script text is stored as written, and normalising
  // serves only the comparison with the file on disk.
  EXPECT_EQ(scene.sceneScript, "print('showcase scene script')\n");
  // Its door script matches the file beside it.
  EXPECT_EQ(err.Text().find("has changed"), std::string::npos) << err.Text();
}

}  // namespace
}  // namespace qv
