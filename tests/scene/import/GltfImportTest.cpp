// Level and model loading from glTF, and meshes, materials and textures built from it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <future>
#include <map>

#include "render/core/Material.h"
#include "render/core/Mesh.h"
#include "render/core/Texture.h"
#include "scene/import/GltfImporter.h"
#include "scene/import/SceneLoading.h"
#include "scene/import/TestLevel.h"
#include "scene/Scene.h"
#include "tests/support/CaptureStderr.h"
#include "tests/support/GltfWriter.h"
#include "tests/support/TempDir.h"

namespace qv {
namespace {

using test::GltfWriter;
using Form = GltfWriter::Form;
using nlohmann::json;

/// A level: a textured quad mesh shared by two nodes (one a child, one without a name), a
/// point light, a spot light under a node with a matrix, and an image in a data URI.
GltfWriter LevelFile() {
  // The writer hands out indices in the order things are added, so texture 0 uses image 0, and mat
  // and mesh carry the returned indices onward. Several tests build on this file, so adding or
  // reordering entries here changes their expected counts, names and indices.
  GltfWriter w;
  std::vector<uint8_t> png = test::TinyPng();
  w.Append("images", {{"uri", "data:image/png;base64," + GltfWriter::Base64(png)}});
  w.Append("textures", {{"source", 0}});
  int mat = w.Append("materials", {{"name", "Quad"}, {"pbrMetallicRoughness", {{"baseColorTexture", {{"index", 0}}}}}});
  int mesh = w.AddTriangles({0, 0, 0, 1, 0, 0, 0, 1, 0, 1, 1, 0}, {0, 1, 2, 2, 1, 3}, mat);
  w.doc["meshes"][mesh]["primitives"][0]["attributes"]["TEXCOORD_0"] = w.AddFloats({0, 0, 1, 0, 0, 1, 1, 1}, "VEC2");
  // Nodes refer to lights by position in this array: Lamp uses light 0, the point light, and Spot
  // uses light 1.
  w.doc["extensions"]["KHR_lights_punctual"]["lights"] =
      json::array({{{"type", "point"}, {"intensity", 20}, {"color", {1, 0.5, 0.25}}},
                   {{"type", "spot"}, {"spot", {{"innerConeAngle", 0.1}, {"outerConeAngle", 0.4}}}}});
  // Children are added before their parent because the parent lists them by index. The false
  // argument keeps a node out of the scene's root list, so this one is reached only through Floor.
  int unnamed = w.AddNode({{"mesh", mesh}}, false);
  // glTF stores matrices column by column, so 5, 6, 7 in the last four numbers is the translation.
  // Under Floor at 1, 2, 3 the light ends up at 6, 8, 10 in the world. The shadow flag is written
  // as the number 0, not false, and still has to turn shadows off.
  int spot = w.AddNode({{"name", "Spot"},
                        {"matrix", {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 5, 6, 7, 1}},
                        {"extensions", {{"KHR_lights_punctual", {{"light", 1}}}}},
                        {"extras", {{"qv_cast_shadows", 0}}}},
                       false);
  w.AddNode({{"name", "Floor"}, {"mesh", mesh}, {"translation", {1, 2, 3}}, {"children", {unnamed, spot}}});
  w.AddNode({{"name", "Lamp"}, {"extensions", {{"KHR_lights_punctual", {{"light", 0}}}}}});
  // The number is the largest unsigned 64-bit value. It fits neither a signed 64-bit integer nor a
  // double exactly, so it shows whether extras pass through the import digit for digit.
  w.doc["scenes"][0]["extras"] = {{"qv_title", "Hello"}, {"n", 18446744073709551615ULL}};
  return w;
}

/// Parses a writer's file in memory (data URI form) for tests that drive the importer directly.
gltf::Document Document(const GltfWriter& w) {
  // The buffer is embedded in the JSON, so LoadBuffers gets an empty list of folders. The checks
  // are EXPECT, not ASSERT, because ASSERT can only leave a function that returns void; after a
  // failure the test therefore goes on with whatever was read.
  std::string text = w.Bytes(Form::GltfDataUri);
  gltf::Document doc;
  std::string error;
  EXPECT_TRUE(gltf::ParseBytes(reinterpret_cast<const uint8_t*>(text.data()), text.size(), doc, error)) << error;
  EXPECT_TRUE(gltf::LoadBuffers(doc, {}, error)) << error;
  return doc;
}

Entity Find(const Scene& scene, const char* name) { return scene.FindEntity(name); }

// Checks one level from the log line down to single pixels: first the entity tree, then the
// sharing of mesh and material, then the values of both lights.
TEST(LevelLoading, LoadsNodesMeshesAndLightsAndLogsTheCounts) {
  test::TempDir dir;
  auto path = LevelFile().Write(dir / "levels" / "yard.glb", Form::Glb).string();
  Scene scene;
  test::CaptureStderr err;
  ASSERT_TRUE(LoadLevel(scene, path));
  // The file holds one glTF mesh, yet the line says 2: Floor and the unnamed node both use it, and
  // each use counts.
  EXPECT_NE(err.Text().find("Loaded " + path + ": 2 meshes, 2 lights, 0 animations, 0 scripts"), std::string::npos)
      << err.Text();
  EXPECT_EQ(scene.levelName, "yard");
  EXPECT_EQ(scene.levelFolder, (dir / "levels").string());
  // One entity per node: Floor, its two children and Lamp.
  EXPECT_EQ(scene.registry.Size(), 4u);

  // The node without a name is found as "Node", the name the import gives it.
  Entity floor = Find(scene, "Floor"), node = Find(scene, "Node"), spot = Find(scene, "Spot"),
         lamp = Find(scene, "Lamp");
  // The checks below read components of these four entities, so the test ends here if one was not
  // found.
  ASSERT_FALSE(IsNull(floor) || IsNull(node) || IsNull(spot) || IsNull(lamp));
  EXPECT_EQ(scene.registry.Get<Parent>(node).entity, floor);
  EXPECT_EQ(scene.registry.Get<Parent>(spot).entity, floor);
  EXPECT_EQ(scene.registry.TryGet<Parent>(floor), nullptr);
  // World transforms are refreshed: the spot sits at its matrix's translation plus its parent's.
  EXPECT_EQ(scene.registry.Get<WorldTransform>(spot).Position(), glm::vec3(6, 8, 10));

  const auto& a = scene.registry.Get<MeshRenderer>(floor);
  const auto& b = scene.registry.Get<MeshRenderer>(node);
  ASSERT_EQ(a.parts.size(), 1u);
  EXPECT_EQ(a.parts[0].mesh, b.parts[0].mesh);  // one glTF mesh, one Mesh
  EXPECT_EQ(a.parts[0].material, b.parts[0].material);
  EXPECT_EQ(a.parts[0].mesh->Indices(), (std::vector<uint32_t>{0, 1, 2, 2, 1, 3}));
  // The data-URI image is decoded, not looked for as a file.
  ASSERT_TRUE(a.parts[0].material->baseColorTexture);
  EXPECT_EQ(a.parts[0].material->baseColorTexture->Width(), 2);
  EXPECT_EQ(a.parts[0].material->baseColorTexture->Pixels()[0], 255);

  const Light& point = scene.registry.Get<Light>(lamp);
  EXPECT_EQ(point.type, LightKind::Point);
  EXPECT_EQ(point.intensity, 20.0f);
  EXPECT_EQ(point.color, glm::vec3(1, 0.5f, 0.25f));
  // Lamp has no extras, so this is the value a light gets without the flag; Spot below has the
  // flag set to 0.
  EXPECT_TRUE(point.castShadows);
  const Light& cone = scene.registry.Get<Light>(spot);
  EXPECT_EQ(cone.type, LightKind::Spot);
  EXPECT_FLOAT_EQ(cone.innerAngle, 0.1f);
  EXPECT_FLOAT_EQ(cone.outerAngle, 0.4f);
  EXPECT_FALSE(cone.castShadows);
}

// A file that cannot be read or parsed and a file whose buffer data is not there must be told
// apart in the log. Both kinds make LoadLevel return false and leave the scene empty.
TEST(LevelLoading, ParseAndBufferFailuresAreTwoDifferentErrors) {
  test::TempDir dir;
  GltfWriter w = LevelFile();
  // This form writes the JSON and a nobin.bin beside it. With the .bin removed the JSON still
  // parses, so the failure can only come from the buffer step.
  auto missingBin = w.Write(dir / "nobin.gltf", Form::GltfWithBin);
  std::filesystem::remove(dir / "nobin.bin");
  struct Case {
    std::string path;
    std::string line;
  };
  // JSON cut off in the middle and a path where no file exists both count as parse failures.
  const Case cases[] = {
      {dir.Write("broken.gltf", "{\"nodes\": [").string(), "error Could not parse "},
      {(dir / "absent.glb").string(), "error Could not parse "},
      {missingBin.string(), "error Could not load buffers for "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    Scene scene;
    // The scene starts out filled, so a size of 0 after the failed load shows that LoadLevel
    // emptied it rather than that it was empty from the start.
    BuildTestLevel(scene);
    test::CaptureStderr err;
    EXPECT_FALSE(LoadLevel(scene, c.path));
    EXPECT_NE(err.Text().find(c.line + c.path), std::string::npos) << err.Text();
    EXPECT_EQ(err.Text().find("Loaded"), std::string::npos);
    EXPECT_EQ(scene.registry.Size(), 0u);  // cleared: the caller keeps its own scene
  }
  // The caller's pattern: a fresh scene replaces the running one only on success.
  Scene running;
  BuildTestLevel(running);
  {
    test::CaptureStderr quiet;
    Scene fresh;
    // LoadLevel clears the scene it is given even when it fails, so loading straight into the
    // running scene would lose it. The move happens only after a load that returned true.
    if (LoadLevel(fresh, cases[0].path)) running = std::move(fresh);
  }
  EXPECT_EQ(running.levelName, "Built-in test level");
  // 43 is the number of entities BuildTestLevel creates, so this number has to follow any change
  // to that level.
  EXPECT_EQ(running.registry.Size(), 43u);
}

// The folder a level's files must stay in is its game's: the nearest folder above it with a
// game.json, so shared folders beside the levels' folder work; without one, its own folder.
TEST(LevelLoading, ALevelReadsFilesOnlyInsideItsGameFolder) {
  // JsonText gives only the JSON, with the buffer's uri set by hand, so the .bin is written
  // separately. This lets the buffer lie in a folder beside the level's own.
  test::TempDir dir;
  const GltfWriter w = LevelFile();
  const auto path = dir.Write("game/levels/hall.gltf", w.JsonText(Form::GltfWithBin, "../shared/hall.bin"));
  dir.Write("game/shared/hall.bin", std::string(w.bin.begin(), w.bin.end()));
  EXPECT_EQ(GameFolderOf(path), dir / "game" / "levels");
  {
    // Without a game.json the game folder is game/levels, and ../shared lies outside it. The
    // buffer is ignored although the file exists, and the level then fails for want of its data.
    Scene scene;
    test::CaptureStderr err;
    EXPECT_FALSE(LoadLevel(scene, path.string()));
    EXPECT_NE(err.Text().find(path.string() + ": buffer 0 uri \"../shared/hall.bin\" leaves the game folder; ignored"),
              std::string::npos)
        << err.Text();
    EXPECT_NE(err.Text().find("error Could not load buffers for " + path.string()), std::string::npos);
  }
  // The same level file now loads: the only change is that the nearest game.json sits one folder
  // higher, which brings game/shared inside.
  dir.Write("game/game.json", R"({"title":"Hall"})");
  EXPECT_EQ(GameFolderOf(path), dir / "game");
  // Neither the folder "deep" nor x.glb exists. The answer comes from going up the path, past deep
  // and levels, to the folder that holds game.json.
  EXPECT_EQ(GameFolderOf(dir / "game" / "levels" / "deep" / "x.glb"), dir / "game");
  EXPECT_EQ(GameFolderOf(dir / "game" / "x.glb"), dir / "game");
  Scene scene;
  test::CaptureStderr err;
  EXPECT_TRUE(LoadLevel(scene, path.string())) << err.Text();
  // This has to be checked before the next load, which writes the same kind of warning into the
  // same capture.
  EXPECT_EQ(err.Text().find("leaves the game folder"), std::string::npos) << err.Text();
  // Still nothing above the game folder.
  const auto climbing = dir.Write("game/levels/up.gltf", w.JsonText(Form::GltfWithBin, "../../hall.bin"));
  // From game/levels, ../../hall.bin leads to this file. It is written so that the load is refused
  // for its place and not because nothing is there.
  dir.Write("hall.bin", std::string(w.bin.begin(), w.bin.end()));
  Scene other;
  EXPECT_FALSE(LoadLevel(other, climbing.string()));
  EXPECT_NE(err.Text().find(climbing.string() + ": buffer 0 uri \"../../hall.bin\" leaves the game folder; ignored"),
            std::string::npos)
      << err.Text();
}

// Which nodes become entities depends on the chosen scene alone: a node that no scene reaches is
// not imported.
TEST(LevelLoading, ScenesChooseWhatIsImported) {
  test::TempDir dir;
  // Without scenes: an empty level that still loads.
  GltfWriter none;
  // With false the node goes into no scene, so the file has a node but nothing to import. That is
  // a successful load of an empty level, not an error.
  none.AddNode({{"name", "Orphan"}}, false);
  auto nonePath = none.Write(dir / "none.gltf", Form::GltfDataUri).string();
  Scene scene;
  {
    test::CaptureStderr err;
    ASSERT_TRUE(LoadLevel(scene, nonePath));
    EXPECT_NE(err.Text().find("Loaded " + nonePath + ": 0 meshes, 0 lights, 0 animations, 0 scripts"),
              std::string::npos);
  }
  EXPECT_EQ(scene.registry.Size(), 0u);
  EXPECT_EQ(scene.levelName, "none");

  // Several scenes: the default one, else the first.
  GltfWriter many;
  many.AddNode({{"name", "First"}});
  int second = many.AddNode({{"name", "Second"}}, false);
  // First was added to scene 0 by AddNode; this appends scene 1, which holds only Second.
  many.Append("scenes", {{"nodes", {second}}});
  // The order matters: "scene" stays in the document once it is set, so the pass without a default
  // has to run first. Each pass writes many.gltf anew.
  for (bool withDefault : {false, true}) {
    if (withDefault) many.doc["scene"] = 1;
    Scene s;
    test::CaptureStderr quiet;
    ASSERT_TRUE(LoadLevel(s, many.Write(dir / "many.gltf", Form::GltfDataUri).string()));
    EXPECT_EQ(s.registry.Size(), 1u);
    EXPECT_FALSE(IsNull(s.FindEntity(withDefault ? "Second" : "First")));
  }
}

/// Everything about an imported hierarchy a game can see, as text, for comparing two imports.
std::string Describe(Scene& scene, const std::vector<Entity>& roots) {
  std::string out;
  // The lambda calls itself for children, so it needs a std::function with a name it can capture
  // by reference; a lambda held by auto could not refer to itself this way.
  std::function<void(Entity, int)> walk = [&](Entity e, int depth) {
    const auto& t = scene.registry.Get<Transform>(e);
    out += std::string(depth, ' ') + scene.registry.Get<NameComponent>(e).name + " " + std::to_string(t.position.x) +
           "," + std::to_string(t.position.y) + "," + std::to_string(t.position.z);
    if (auto* r = scene.registry.TryGet<MeshRenderer>(e)) {
      for (const auto& part : r->parts) {
        out +=
            " mesh" + std::to_string(part.mesh->Vertices().size()) + "/" + std::to_string(part.mesh->Indices().size());
        // One component of the normal and one of the uv are enough to make the two texts differ
        // when a vertex attribute was lost or its order changed on one road.
        for (const auto& v : part.mesh->Vertices())
          out += " " + std::to_string(v.normal.z) + ":" + std::to_string(v.uv.x);
        if (part.material && part.material->baseColorTexture) {
          const auto& px = part.material->baseColorTexture->Pixels();
          // The pixels go in as raw bytes. Building the string from a pair of iterators keeps zero
          // bytes, where a C string would stop at the first one.
          out += " tex" + std::string(px.begin(), px.end());
        }
      }
    }
    if (auto* l = scene.registry.TryGet<Light>(e)) out += " light" + std::to_string(static_cast<int>(l->type));
    out += "\n";
    // Children are found by searching all entities with a Parent, and they appear in the
    // registry's order. Two imports therefore give equal text only if they also list their
    // entities in the same order.
    for (Entity child : scene.registry.View<Parent>())
      if (scene.registry.Get<Parent>(child).entity == e) walk(child, depth + 1);
  };
  for (Entity root : roots) walk(root, 0);
  return out;
}

// Loads one file by both roads, LoadModel in one step and PrepareGltf followed by
// InstantiatePrepared, and compares the results as text. The file mixes an embedded image with one
// on disk so that both image sources are covered.
TEST(ModelLoading, PreparedOnAWorkerThreadEqualsLoadModel) {
  test::TempDir dir;
  GltfWriter w = LevelFile();
  // The image also as a file beside the model, used by the second material.
  std::vector<uint8_t> png = test::TinyPng();
  // The file name has a real space while the uri below spells it %20, so the image is found only
  // if the uri is decoded first.
  dir.Write("models/tex 1.png", std::string(png.begin(), png.end()));
  w.Append("images", {{"uri", "tex%201.png"}});
  // LevelFile already added image 0 and texture 0, so the new image, and the texture that shows
  // it, both have index 1.
  w.Append("textures", {{"source", 1}});
  int mat = w.Append("materials", {{"pbrMetallicRoughness", {{"baseColorTexture", {{"index", 1}}}}}});
  int mesh = w.AddTriangles({0, 0, 0, 1, 0, 0, 0, 1, 0}, {}, mat);
  w.AddNode({{"name", "Tri"}, {"mesh", mesh}});
  std::string path = w.Write(dir / "models" / "prop.gltf", Form::GltfWithBin).string();

  Scene viaModel;
  Entity holder = viaModel.CreateEntity("Holder");
  std::string extras;
  auto roots = LoadModel(viaModel, path, holder, &extras);
  // The roots are Floor, Lamp and Tri. Floor's two children are imported too but are not in the
  // returned list.
  ASSERT_EQ(roots.size(), 3u);
  EXPECT_EQ(viaModel.registry.Get<Parent>(roots[0]).entity, holder);
  // qv_title was set first but comes second, because nlohmann::json keeps the keys of an object
  // sorted. The large number must keep its last digit, which a trip through double would change.
  EXPECT_EQ(extras, R"({"n":18446744073709551615,"qv_title":"Hello"})");

  // launch::async forces a separate thread; with the default policy the work could run inside
  // get() on this one. get() waits for the result, so capturing path by reference is fine.
  // Preparation takes no Scene; entities are made only in InstantiatePrepared, back on this
  // thread.
  auto prepared = std::async(std::launch::async, [&] { return PrepareGltf(path); }).get();
  ASSERT_TRUE(prepared);
  EXPECT_EQ(prepared->images.size(), 2u);  // the data URI and the file, both decoded
  Scene viaPrepared;
  Entity holder2 = viaPrepared.CreateEntity("Holder");
  std::string extras2;
  auto roots2 = InstantiatePrepared(viaPrepared, *prepared, holder2, &extras2);
  EXPECT_EQ(extras2, extras);
  std::string a = Describe(viaModel, roots), b = Describe(viaPrepared, roots2);
  EXPECT_EQ(a, b);
  // Two equal texts could both lack the meshes or textures, so these checks look for content. Tri
  // was added without indices, so its 3 vertices get 3 generated indices: mesh3/3.
  EXPECT_NE(a.find("Tri 0.000000,0.000000,0.000000 mesh3/3"), std::string::npos) << a;
  EXPECT_NE(a.find(" tex"), std::string::npos);

  // Failures return nothing and leave the scene as it was.
  std::filesystem::remove(dir / "models" / "prop.bin");
  size_t before = viaModel.registry.Size();
  EXPECT_TRUE(LoadModel(viaModel, path, holder).empty());
  EXPECT_TRUE(LoadModel(viaModel, (dir / "missing.glb").string(), holder).empty());
  EXPECT_EQ(viaModel.registry.Size(), before);
  EXPECT_EQ(PrepareGltf(path), nullptr);
  // A model without a scene extras object gives "null".
  GltfWriter plain;
  plain.AddNode({{"name", "P"}});
  Scene s;
  // The string still holds the text of the earlier model, so "null" also shows that the load
  // overwrites it.
  EXPECT_EQ(LoadModel(s, plain.Write(dir / "plain.glb", Form::Glb).string(), kNullEntity, &extras).size(), 1u);
  EXPECT_EQ(extras, "null");
}

// A path counts as rooted if it starts with a slash, with two backslashes, or with a drive letter,
// a colon and then a slash or backslash. "C:a.png" has no separator after the colon, so it is
// joined to the folder like a plain relative path. Empty text stays empty instead of becoming the
// folder.
TEST(GltfImporterPaths, ResolvePathKeepsRootedPathsAndJoinsTheRest) {
  Scene scene;
  gltf::Document doc;
  GltfImporter importer(scene, doc, "/games/demo/levels", {}, nullptr);
  const std::pair<const char*, std::string> cases[] = {
      {"", ""},
      {"C:\\sky.hdr", "C:\\sky.hdr"},
      {"d:/sky.hdr", "d:/sky.hdr"},
      {"\\\\server\\share\\a.png", "\\\\server\\share\\a.png"},
      {"/abs/a.png", "/abs/a.png"},
      {"tex/a.png", "/games/demo/levels/tex/a.png"},
      {"C:a.png", "/games/demo/levels/C:a.png"},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(importer.ResolvePath(text), expected) << text;
}

// The chain is Armature, Bone, Leaf, and only Bone is a joint. The question is about nodes
// strictly above: Bone does not count as its own ancestor, and a joint below Armature does not
// count either.
TEST(GltfImporterPaths, JointAncestors) {
  GltfWriter w;
  int leaf = w.AddNode({{"name", "Leaf"}}, false);
  int bone = w.AddNode({{"name", "Bone"}, {"children", {leaf}}}, false);
  int armature = w.AddNode({{"name", "Armature"}, {"children", {bone}}});
  w.Append("skins", {{"joints", {bone}}});
  gltf::Document doc = Document(w);
  Scene scene;
  GltfImporter importer(scene, doc, "", {}, nullptr);
  EXPECT_TRUE(importer.HasJointAncestor(leaf));
  EXPECT_FALSE(importer.HasJointAncestor(bone));
  EXPECT_FALSE(importer.HasJointAncestor(armature));
}

/// Builds the meshes of mesh 0 of a writer's file.
struct MeshFixture {
  // Members are initialised in the order they are declared, whatever the constructor's list says.
  // The importer is built from scene and doc, so it has to stay last.
  gltf::Document doc;
  Scene scene;
  GltfImporter importer;
  explicit MeshFixture(const GltfWriter& w) : doc(Document(w)), importer(scene, doc, "", {}, nullptr) {}
  // Gives only the first part, or null when every primitive was skipped, so callers check the
  // pointer before using it. A lightmapSet of -1 asks for no lightmap coordinates.
  std::shared_ptr<Mesh> Build(int lightmapSet = -1) {
    auto parts = importer.MeshParts(0, lightmapSet);
    return parts.empty() ? nullptr : parts[0].mesh;
  }
};

TEST(GltfMeshes, AttributesJointsAndIndices) {
  // Joints without weights: both stay 0. Joints with weights: joints as integers.
  for (bool withWeights : {false, true}) {
    GltfWriter w;
    int mesh = w.AddTriangles({0, 0, 0, 1, 0, 0, 0, 1, 0});
    auto& attributes = w.doc["meshes"][mesh]["primitives"][0]["attributes"];
    // Four bytes per vertex, so vertex 2 reads 200, 0, 0, 0. 200 does not fit a signed byte, where
    // it would read as -56, and it must not be scaled to the range 0 to 1 either, since joints are
    // indices.
    attributes["JOINTS_0"] =
        w.AddAccessor(std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7, 8, 200, 0, 0, 0}, "VEC4", GltfWriter::kUnsignedByte);
    if (withWeights) attributes["WEIGHTS_0"] = w.AddFloats(std::vector<float>(12, 0.25f), "VEC4");
    MeshFixture f(w);
    auto mesh0 = f.Build();
    ASSERT_TRUE(mesh0);
    const Vertex& v = mesh0->Vertices()[2];
    EXPECT_EQ(v.joints, withWeights ? glm::vec4(200, 0, 0, 0) : glm::vec4(0.0f));
    EXPECT_EQ(v.weights, withWeights ? glm::vec4(0.25f) : glm::vec4(0.0f));
  }
  // 8-bit indices read unsigned; a 7-vertex list without indices gets 0..6 and flat normals on
  // its two whole triangles only.
  {
    GltfWriter w;
    // The first triangle has edges (1,0,0) and (0,1,0), whose cross product is (0,0,1). The second
    // has (0,0,1) and (0,1,0), which gives (-1,0,0). Vertex 6 is left over: it gets an index but
    // belongs to no whole triangle.
    int mesh = w.AddTriangles({0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 1, 0, 1, 0, 9, 9, 9});
    (void)mesh;
    MeshFixture f(w);
    auto m = f.Build();
    ASSERT_TRUE(m);
    EXPECT_EQ(m->Indices(), (std::vector<uint32_t>{0, 1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(m->Vertices()[0].normal, glm::vec3(0, 0, 1));
    EXPECT_EQ(m->Vertices()[3].normal, glm::vec3(-1, 0, 0));
    EXPECT_EQ(m->Vertices()[6].normal, glm::vec3(0, 1, 0));  // start value
  }
  {
    GltfWriter w;
    int mesh = w.AddTriangles({0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1});
    // Triangle 0, 2, 3 has edges (0,1,0) and (0,0,1), so its normal is (1,0,0). Normals are not
    // averaged: each triangle writes its own to its corners, and the later one wins. Only vertex 1
    // keeps the first triangle's (0,0,1).
    w.doc["meshes"][mesh]["primitives"][0]["indices"] =
        w.AddAccessor(std::vector<uint8_t>{0, 1, 2, 0, 2, 3}, "SCALAR", GltfWriter::kUnsignedByte);
    MeshFixture f(w);
    auto m = f.Build();
    ASSERT_TRUE(m);
    EXPECT_EQ(m->Indices(), (std::vector<uint32_t>{0, 1, 2, 0, 2, 3}));
    // Vertices 0 and 2 are shared: they keep the second triangle's normal (+X).
    EXPECT_EQ(m->Vertices()[0].normal, glm::vec3(1, 0, 0));
    EXPECT_EQ(m->Vertices()[1].normal, glm::vec3(0, 0, 1));
    EXPECT_EQ(m->Vertices()[2].normal, glm::vec3(1, 0, 0));
  }
}

// Each case spoils one thing in an otherwise good triangle. As it is the mesh's only primitive,
// skipping it leaves no parts at all.
TEST(GltfMeshes, BrokenAndUnsupportedPrimitivesAreSkipped) {
  struct Case {
    const char* what;
    // The second argument refers to the primitive inside the writer's document, so a change made
    // through it ends up in the file.
    std::function<void(GltfWriter&, json&)> change;
  };
  const Case cases[] = {
      {"lines", [](GltfWriter&, json& p) { p["mode"] = 1; }},
      {"strip", [](GltfWriter&, json& p) { p["mode"] = 5; }},
      {"no position",
       [](GltfWriter&, json& p) {
         // NORMAL takes the place of POSITION so that the primitive still has an attribute and is
         // skipped for the lack of positions alone.
         p["attributes"].erase("POSITION");
         p["attributes"]["NORMAL"] = 0;
       }},
      {"index past the vertices",
       [](GltfWriter& w, json& p) {
         // Three vertices allow indices 0 to 2. A single 3 drops the whole primitive; it is not
         // clamped or left out of the list.
         p["indices"] = w.AddAccessor(std::vector<uint32_t>{0, 1, 3}, "SCALAR", GltfWriter::kUnsignedInt);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    GltfWriter w;
    int mesh = w.AddTriangles({0, 0, 0, 1, 0, 0, 0, 1, 0});
    c.change(w, w.doc["meshes"][mesh]["primitives"][0]);
    MeshFixture f(w);
    test::CaptureStderr quiet;
    EXPECT_TRUE(f.importer.MeshParts(0, -1).empty());
  }
  // Attributes shorter than POSITION keep their start values; signed indices read as 0.
  GltfWriter w;
  int mesh = w.AddTriangles({0, 0, 0, 1, 0, 0, 0, 1, 0});
  auto& p = w.doc["meshes"][mesh]["primitives"][0];
  // One uv for three vertices: vertex 0 gets 0.5, 0.5 and the others stay at 0. The primitive is
  // kept, unlike the cases above.
  p["attributes"]["TEXCOORD_0"] = w.AddFloats({0.5f, 0.5f}, "VEC2");
  // glTF allows only unsigned types for indices. The mesh is still built, but all three indices
  // become 0, which lies inside the vertices and draws a triangle without area.
  p["indices"] = w.AddAccessor(std::vector<int16_t>{0, 1, 2}, "SCALAR", GltfWriter::kShort);
  MeshFixture f(w);
  auto m = f.Build();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Vertices()[0].uv, glm::vec2(0.5f));
  EXPECT_EQ(m->Vertices()[2].uv, glm::vec2(0.0f));
  EXPECT_EQ(m->Indices(), (std::vector<uint32_t>{0, 0, 0}));
}

TEST(GltfMeshes, LightmapSetsMorphTargetsAndSparsePositions) {
  GltfWriter w;
  int mesh = w.AddTriangles({0, 0, 0, 1, 0, 0, 0, 1, 0});
  auto& p = w.doc["meshes"][mesh]["primitives"][0];
  p["attributes"]["TEXCOORD_0"] = w.AddFloats({0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f}, "VEC2");
  p["attributes"]["TEXCOORD_1"] = w.AddFloats({1, 2, 3, 4, 5, 6}, "VEC2");
  // A morph target with only two position deltas for three vertices.
  p["targets"] = json::array({{{"POSITION", w.AddFloats({1, 1, 1, 2, 2, 2}, "VEC3")}}});
  MeshFixture f(w);
  // The lightmap set chooses which TEXCOORD set is copied to lightmapUv: vertex 1 gets 0.3, 0.4
  // from set 0 and 3, 4 from set 1. Because the vertices differ, each set needs a mesh of its own.
  // Without a set the value is -1, which no uv in this file has.
  auto none = f.Build(-1), set0 = f.Build(0), set1 = f.Build(1);
  ASSERT_TRUE(none && set0 && set1);
  EXPECT_NE(none, set0);  // cached per (mesh, set)
  EXPECT_EQ(none, f.Build(-1));
  EXPECT_EQ(none->Vertices()[1].lightmapUv, glm::vec2(-1.0f));
  EXPECT_EQ(set0->Vertices()[1].lightmapUv, glm::vec2(0.3f, 0.4f));
  EXPECT_EQ(set1->Vertices()[1].lightmapUv, glm::vec2(3, 4));
  ASSERT_EQ(none->MorphTargetCount(), 1);
  // For target t and vertex v the position delta is at 2 * (t * vertices + v), followed by the
  // normal delta. With one target and 3 vertices that makes 6 entries: index 2 is vertex 1 with
  // its delta of 2, and index 4 is vertex 2, which the file gives no delta, so it stays 0.
  const auto& deltas = none->MorphDeltas();  // {position, normal} per vertex
  ASSERT_EQ(deltas.size(), 6u);
  EXPECT_EQ(glm::vec3(deltas[2]), glm::vec3(2.0f));
  EXPECT_EQ(glm::vec3(deltas[4]), glm::vec3(0.0f));

  // Sparse positions are applied (over an accessor without a buffer view).
  GltfWriter s;
  // One replacement: element 2 becomes 7, 8, 9. The accessor has no buffer view of its own, and
  // glTF then starts it from zeros, so vertices 0 and 1 stay at the origin.
  std::vector<uint8_t> idx = {2};
  std::vector<float> val = {7, 8, 9};
  int iv = s.AddView(idx.data(), 1), vv = s.AddView(val.data(), 12);
  int pos = s.Append(
      "accessors",
      {{"componentType", 5126},
       {"count", 3},
       {"type", "VEC3"},
       {"sparse",
        {{"count", 1}, {"indices", {{"bufferView", iv}, {"componentType", 5121}}}, {"values", {{"bufferView", vv}}}}}});
  s.Append("meshes", {{"primitives", {{{"attributes", {{"POSITION", pos}}}}}}});
  MeshFixture sf(s);
  auto sm = sf.Build();
  ASSERT_TRUE(sm);
  EXPECT_EQ(sm->Vertices()[2].position, glm::vec3(7, 8, 9));
  EXPECT_EQ(sm->Vertices()[0].position, glm::vec3(0.0f));
}

/// A 10 x 15 quad grid (300 triangles, enough for a cluster hierarchy) as positions and indices.
void Grid(std::vector<float>& positions, std::vector<uint32_t>& indices) {
  // Both loops include their upper bound because 10 quads need 11 vertices in a row, which makes
  // 16 rows of 11, or 176 vertices. Rows are written one after another, which the index formula
  // below relies on. The height repeats 0, 0.1, 0.2 along x, so the grid is not flat.
  for (int z = 0; z <= 15; ++z)
    for (int x = 0; x <= 10; ++x) positions.insert(positions.end(), {float(x), 0.1f * float(x % 3), float(z)});
  for (uint32_t z = 0; z < 15; ++z)
    for (uint32_t x = 0; x < 10; ++x) {
      // 11 is the number of vertices in a row. For x = 2, z = 1 the corners are a = 13, b = 14, c
      // = 24 and d = 25, giving triangles 13, 24, 14 and 14, 24, 25 with the edge from b to c in
      // common.
      const uint32_t a = z * 11 + x, b = a + 1, c = a + 11, d = c + 1;
      indices.insert(indices.end(), {a, c, b, b, c, d});
    }
}

/// The first part's mesh of every named entity's MeshRenderer.
std::map<std::string, std::shared_ptr<Mesh>> MeshesByName(const Scene& scene) {
  // The name is the key, so entities need different names: a second one with the same name would
  // replace the first. Entities whose renderer has no parts are left out, which the callers notice
  // from the size of the map.
  std::map<std::string, std::shared_ptr<Mesh>> meshes;
  for (Entity e : scene.registry.View<MeshRenderer>()) {
    const auto& parts = scene.registry.Get<MeshRenderer>(e).parts;
    if (!parts.empty()) meshes[scene.registry.Get<NameComponent>(e).name] = parts[0].mesh;
  }
  return meshes;
}

TEST(GltfMeshes, ByteEqualCopiesOfAMeshShareOneMeshAndTheRestKeepTheirOwn) {
  // Every glTF mesh has accessors of its own; those whose geometry comes out equal byte for byte
  // (A, B, and C with another material) share one Mesh, on every import road.
  GltfWriter w;
  int red = w.Append("materials", {{"name", "Red"}}), blue = w.Append("materials", {{"name", "Blue"}});
  const std::vector<float> quad = {0, 0, 0, 1, 0, 0, 0, 1, 0, 1, 1, 0};
  const std::vector<uint32_t> indices = {0, 1, 2, 2, 1, 3};
  std::vector<float> moved = quad;
  // Element 10 is the y of vertex 3 (3 * 3 + 1), moved from 1 to 1.5. One changed float has to be
  // enough to keep the mesh apart.
  moved[10] = 1.5f;
  struct Case {
    const char* name;
    int mesh;
    const char* group;  // cases of one group share a mesh; nullptr: a mesh of its own
  };
  const Case cases[] = {
      {"A", w.AddTriangles(quad, indices, red), "quad"},
      {"B", w.AddTriangles(quad, indices, red), "quad"},
      {"C", w.AddTriangles(quad, indices, blue), "quad"},
      {"OneVertexMoved", w.AddTriangles(moved, indices, red), nullptr},
      {"OtherWinding", w.AddTriangles(quad, {0, 2, 1, 2, 3, 1}, red), nullptr},
      {"ShapeKeys", w.AddTriangles(quad, indices, red), nullptr},
      {"ShapeKeys2", w.AddTriangles(quad, indices, red), nullptr},
  };
  // Morph deltas are equal too, yet morphed meshes keep their own.
  for (const char* name : {"ShapeKeys", "ShapeKeys2"}) {
    // The result is used without a check against the end, so every name in this loop has to be in
    // the table above.
    const int mesh = std::find_if(std::begin(cases), std::end(cases), [&](const Case& c) {
                       return std::string(c.name) == name;
                     })->mesh;
    w.doc["meshes"][mesh]["primitives"][0]["targets"] =
        json::array({{{"POSITION", w.AddFloats(std::vector<float>(12, 0.5f), "VEC3")}}});
  }
  float x = 0.0f;
  // x grows by 2 before each use, so the nodes stand at 2, 4, 6 and so on in the order of the
  // table. C is third, hence the 6 checked at the end.
  for (const Case& c : cases) w.AddNode({{"name", c.name}, {"mesh", c.mesh}, {"translation", {x += 2.0f, 0, 0}}});
  test::TempDir dir;
  const std::string path = w.Write(dir / "copies.glb", Form::Glb).string();

  Scene level, model, prepared;
  ASSERT_TRUE(LoadLevel(level, path));
  // The returned roots are not looked at; a failed load shows up below as a wrong number of
  // meshes.
  LoadModel(model, path, kNullEntity);
  auto file = PrepareGltf(path);
  ASSERT_TRUE(file);
  InstantiatePrepared(prepared, *file, kNullEntity);
  for (Scene* scene : {&level, &model, &prepared}) {
    auto meshes = MeshesByName(*scene);
    ASSERT_EQ(meshes.size(), std::size(cases));
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      ASSERT_TRUE(meshes[c.name]);
      for (const Case& other : cases) {
        if (&other == &c) continue;
        // Two cases share only if both have a group and the names are equal. The std::string makes
        // this a comparison of text; two char pointers would be compared by address.
        const bool shared = c.group && other.group && std::string(c.group) == other.group;
        EXPECT_EQ(meshes[c.name].get() == meshes[other.name].get(), shared) << other.name;
      }
    }
    // What stays each node's own: its material and its place.
    Entity a = scene->FindEntity("A"), c = scene->FindEntity("C");
    // A and C draw the same Mesh, so the material has to be kept per renderer part and not with
    // the shared geometry.
    EXPECT_EQ(scene->registry.Get<MeshRenderer>(a).parts[0].material->name, "Red");
    EXPECT_EQ(scene->registry.Get<MeshRenderer>(c).parts[0].material->name, "Blue");
    EXPECT_EQ(scene->registry.Get<Transform>(c).position.x, 6.0f);
    EXPECT_EQ(meshes["OneVertexMoved"]->Vertices()[3].position.y, 1.5f);
    EXPECT_EQ(meshes["ShapeKeys2"]->MorphTargetCount(), 1);
  }
}

TEST(GltfMeshes, CopiesShareAMeshOnlyBetweenNodesThatAgreeOnVirtualGeometry) {
  // Clusters decide how every user of a mesh is drawn: a copy on an unmarked node keeps a mesh
  // without them, whichever node comes first.
  GltfWriter w;
  std::vector<float> positions;
  std::vector<uint32_t> indices;
  Grid(positions, indices);
  const json marked = {{"qv_virtual", true}};
  // Each AddTriangles call writes a separate glTF mesh with equal geometry, so any sharing comes
  // from comparing content. Marked and unmarked nodes alternate: Virtual1 follows a plain copy and
  // Plain2 follows a marked one, which covers both orders.
  w.AddNode({{"name", "Plain1"}, {"mesh", w.AddTriangles(positions, indices)}});
  w.AddNode({{"name", "Virtual1"}, {"mesh", w.AddTriangles(positions, indices)}, {"extras", marked}});
  w.AddNode({{"name", "Plain2"}, {"mesh", w.AddTriangles(positions, indices)}});
  w.AddNode({{"name", "Virtual2"}, {"mesh", w.AddTriangles(positions, indices)}, {"extras", marked}});
  test::TempDir dir;
  Scene scene;
  test::CaptureStderr err;
  ASSERT_TRUE(LoadLevel(scene, w.Write(dir / "grid.glb", Form::Glb).string()));
  auto meshes = MeshesByName(scene);
  ASSERT_EQ(meshes.size(), 4u);
  EXPECT_EQ(meshes["Plain1"].get(), meshes["Plain2"].get());
  EXPECT_EQ(meshes["Virtual1"].get(), meshes["Virtual2"].get());
  EXPECT_NE(meshes["Plain1"].get(), meshes["Virtual1"].get());
  EXPECT_TRUE(meshes["Plain1"]->Clusters().empty());
  EXPECT_FALSE(meshes["Virtual1"]->Clusters().empty());
  // Clusters come on top of the ordinary geometry: the marked mesh keeps the same index list and
  // the same number of vertices as the plain one.
  EXPECT_EQ(meshes["Plain1"]->Indices(), meshes["Virtual1"]->Indices());
  ASSERT_EQ(meshes["Plain1"]->Vertices().size(), meshes["Virtual1"]->Vertices().size());
  EXPECT_EQ(meshes["Plain1"]->Vertices()[7].position, meshes["Virtual1"]->Vertices()[7].position);
}

// Material 0 is an empty object and shows the defaults; material 1 sets nearly everything. Its
// texture slots cover an embedded image (0), a file that does not exist (1) and a texture without
// a source (2).
TEST(GltfMaterials, FactorsExtensionsAndSharedTextures) {
  test::TempDir dir;
  GltfWriter w;
  std::vector<uint8_t> png = test::TinyPng();
  int view = w.AddView(png.data(), png.size());
  w.Append("images", {{"bufferView", view}, {"mimeType", "image/png"}});
  w.Append("images", {{"uri", "gone%20away.png"}});
  w.Append("textures", {{"source", 0}});
  w.Append("textures", {{"source", 1}});
  w.Append("textures", json::object());
  w.Append("materials", json::object());  // no pbr block, no extensions
  w.Append("materials", {{"name", "Lit"},
                         {"pbrMetallicRoughness",
                          {{"baseColorFactor", {0.1, 0.2, 0.3, 0.4}},
                           {"metallicFactor", 0.7},
                           {"roughnessFactor", 0.9},
                           {"baseColorTexture", {{"index", 0}}},
                           {"metallicRoughnessTexture", {{"index", 2}}}}},
                         {"emissiveTexture", {{"index", 0}}},
                         {"occlusionTexture", {{"index", 0}}},
                         {"normalTexture", {{"index", 1}, {"scale", 0.5}}},
                         {"emissiveFactor", {1, 0.5, 0.25}},
                         {"alphaMode", "BLEND"},
                         {"doubleSided", true},
                         {"extensions",
                          {{"KHR_materials_emissive_strength", {{"emissiveStrength", 4}}},
                           {"KHR_materials_transmission", {{"transmissionFactor", 0.6}}},
                           {"KHR_materials_ior", {{"ior", 1.2}}},
                           {"KHR_materials_clearcoat", {{"clearcoatFactor", 1}}}}}});
  auto path = w.Write(dir / "m.gltf", Form::GltfWithBin);
  gltf::Document doc;
  std::string error;
  ASSERT_TRUE(gltf::ParseFile(path, doc, error));
  // The buffer is a separate .bin here, so LoadBuffers gets the folder to read it from, unlike the
  // tests that embed their data.
  ASSERT_TRUE(gltf::LoadBuffers(doc, {dir.Path()}, error));
  Scene scene;
  GltfImporter importer(scene, doc, dir.Path().string(), {}, nullptr);

  EXPECT_EQ(importer.MaterialFor(gltf::kNone), nullptr);
  auto plain = importer.MaterialFor(0);
  // Comparing with a fresh Material instead of fixed numbers means that an empty glTF material
  // must leave these fields as they were, whatever their defaults are.
  Material defaults;
  EXPECT_EQ(plain->baseColor, defaults.baseColor);
  EXPECT_EQ(plain->metallic, defaults.metallic);
  EXPECT_EQ(plain->roughness, defaults.roughness);
  EXPECT_EQ(plain->alphaMode, AlphaMode::Opaque);

  // The capture starts before the first request for material 1, because that is when its textures
  // are looked up and the warning appears.
  test::CaptureStderr err;
  auto lit = importer.MaterialFor(1);
  // A second request returns the same object, so nodes with the same material share it.
  EXPECT_EQ(lit, importer.MaterialFor(1));
  EXPECT_EQ(lit->name, "Lit");
  EXPECT_EQ(lit->baseColor, glm::vec4(0.1f, 0.2f, 0.3f, 0.4f));
  EXPECT_FLOAT_EQ(lit->metallic, 0.7f);
  EXPECT_FLOAT_EQ(lit->roughness, 0.9f);
  // The emissive strength is multiplied into the colour: 4 * (1, 0.5, 0.25) = (4, 2, 1).
  EXPECT_EQ(lit->emissive, glm::vec3(4, 2, 1));
  EXPECT_EQ(lit->alphaMode, AlphaMode::Blend);
  EXPECT_TRUE(lit->doubleSided);
  EXPECT_FLOAT_EQ(lit->transmission, 0.6f);
  EXPECT_FLOAT_EQ(lit->ior, 1.2f);
  // The scale is kept even though the normal texture's file is not found and the slot stays empty.
  EXPECT_FLOAT_EQ(lit->normalScale, 0.5f);
  // One image as base colour and emissive (both sRGB): one texture; as occlusion: another.
  ASSERT_TRUE(lit->baseColorTexture);
  EXPECT_EQ(lit->baseColorTexture, lit->emissiveTexture);
  ASSERT_TRUE(lit->occlusionTexture);
  EXPECT_NE(lit->baseColorTexture, lit->occlusionTexture);
  // Colour images are stored as sRGB, while occlusion is plain data that must not be converted.
  // One image used for both therefore needs two textures, and the colour space is part of what
  // decides sharing.
  EXPECT_TRUE(lit->baseColorTexture->Srgb());
  EXPECT_FALSE(lit->occlusionTexture->Srgb());
  // A missing file warns once and leaves the slot empty; a texture without an image is none.
  EXPECT_EQ(lit->normalTexture, nullptr);
  EXPECT_EQ(lit->metallicRoughnessTexture, nullptr);
  EXPECT_NE(err.Text().find("warn  Missing texture file: gone away.png"), std::string::npos) << err.Text();
  // Asks for the missing file again, directly and not through the cached material. The first and
  // last place of the message are then the same, so the second failed request added no warning.
  gltf::TextureRef again;
  again.texture = 1;
  EXPECT_EQ(importer.TextureFor(again, false), nullptr);
  std::string text = err.Text();
  EXPECT_EQ(text.find("Missing texture file"), text.rfind("Missing texture file"));
}

}  // namespace
}  // namespace qv
