/*
 * Pushes one block of bytes through the glTF parser and then through the readers a level import
 * uses, and builds the seed files that mutation starts from. RunGltfCase stops if parsing fails;
 * otherwise accessors, images, the node tree, custom properties, skins and clips are all read from
 * the same document. What the readers return is not judged and exceptions are not caught, so a
 * fault shows only as a crash, a hang or a sanitizer report.
 */
#include "tests/fuzz/GltfFuzzCase.h"

#include <algorithm>
#include <limits>

#include "scene/Animation.h"
#include "scene/gltf/Gltf.h"
#include "scene/gltf/GltfAccessor.h"
#include "scene/import/CustomProperties.h"
#include "scene/import/GltfClipReading.h"
#include "scene/import/NodeProperties.h"
#include "tests/support/GltfWriter.h"
#include "tests/support/ShowcaseLevel.h"

namespace qv::fuzz {

namespace {

/// Elements read per accessor: the first few and the last ones, plus one past the end.
constexpr size_t kElementsRead = 64;

// Visits a node and then its descendants, depth first. Indices go into doc.nodes unchecked, so a
// bad child index that survived parsing becomes an out-of-range access here.
void Walk(const gltf::Document& doc, int node, int depth, size_t& visited) {
  // The parse bounds the depth; this guards the fuzz case itself against a regression.
  if (depth > gltf::kMaxNodeDepth + 1 || ++visited > 100000) return;
  for (int child : doc.nodes[node].children) Walk(doc, child, depth + 1, visited);
}

/// Every reader of `qv_` properties over one extras value, as the importer would run them.
void ReadProperties(const nlohmann::json& extras) {
  // The folder does not exist, so a file name in the extras finds nothing inside it.
  CustomProperties props(extras, "/nonexistent-qv-fuzz-folder");
  WorldSettings settings;
  SceneScriptProperties script;
  ReadWorldSettings(props, settings, script);
  (void)ReadPhysicsBody(props, true, false, true);
  (void)ReadAreaLight(props);
  (void)ReadVehicle(props);
  (void)ReadBreakable(props);
  (void)ReadCharacterAnimation(props);
  (void)ReadNavAgent(props);
  (void)ReadSoundSource(props);
  std::string texture;
  EmitterCorrections corrections;
  (void)ReadParticleEmitter(props, texture, corrections);
  (void)ScriptFileInName(props.Text("qv_script_name"));
  (void)CustomPropsText(props);
  (void)props.Int("qv_lod", 0);
  (void)props.Number("qv_lod_screen", 0.25f);
}

}  // namespace

void RunGltfCase(const uint8_t* data, size_t size) {
  gltf::Document doc;
  std::string error;
  if (!gltf::ParseBytes(data, size, doc, error)) return;
  // No folder: only data URIs and the GLB chunk can load; the rest must fail cleanly.
  gltf::LoadBuffers(doc, {"/nonexistent-qv-fuzz-folder"}, error);

  float floats[16];
  uint32_t ints[16];
  // The outcome of LoadBuffers is not checked, so these reads also run on documents whose buffers
  // failed to load.
  for (size_t a = 0; a < doc.accessors.size(); ++a) {
    gltf::AccessorReader reader(doc, static_cast<int>(a));
    size_t count = reader.Count();
    for (size_t i = 0; i < std::min(count, kElementsRead); ++i) {
      // Both conversions run on every accessor, whatever its component type; 16 values hold the
      // largest element, a MAT4.
      reader.ReadFloat(i, floats, 16);
      reader.ReadUInt(i, ints, 16);
    }
    // The upper bound is inclusive to ask for one element too many. With a count of 100 the loops
    // read 0 to 63, then 36 to 100; with 10 they read 0 to 9, then only 10; an empty accessor is
    // still asked for element 0.
    for (size_t i = count > kElementsRead ? count - kElementsRead : count; i <= count; ++i)
      reader.ReadFloat(i, floats, 16);
  }
  std::vector<uint8_t> bytes;
  for (size_t i = 0; i < doc.images.size(); ++i) gltf::ImageBytes(doc, static_cast<int>(i), bytes);
  // Declared outside the loops so that the visit limit covers all scenes together, even when many
  // of them share the same roots.
  size_t visited = 0;
  for (const gltf::Scene& scene : doc.scenes)
    for (int root : scene.nodes) Walk(doc, root, 0, visited);
  for (const gltf::Node& node : doc.nodes) {
    // The default error handler throws on invalid UTF-8, which mutated strings can contain;
    // replace keeps the dump going.
    if (!node.extras.is_null()) (void)node.extras.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    ReadProperties(node.extras);
  }
  for (const gltf::Scene& scene : doc.scenes) ReadProperties(scene.extras);

  // Skins and clips as the importer reads them, every node standing for an entity; each
  // channel is then sampled before, between and after its keys, and at NaN.
  std::vector<Entity> entities;
  // Entity n stands for node n, so the list is as long as doc.nodes and a channel's target node
  // can index it.
  for (size_t n = 0; n < doc.nodes.size(); ++n) entities.push_back(MakeEntity(static_cast<uint32_t>(n), 0));
  for (const gltf::Skin& skin : doc.skins) (void)ReadInverseBindMatrices(doc, skin);
  std::vector<std::string> warnings;
  std::vector<float> weights;
  for (size_t a = 0; a < doc.animations.size(); ++a) {
    const AnimationClip clip = ReadAnimationClip(doc, a, entities, warnings);
    for (const AnimationChannel& channel : clip.channels) {
      for (float t :
           {-1.0f, 0.0f, 0.37f, clip.duration, clip.duration + 1.0f, std::numeric_limits<float>::quiet_NaN()}) {
        (void)channel.Sample(t);
        channel.SampleWeights(t, weights);
      }
    }
  }
}

// The replay picks from this list by random index, so adding, removing or reordering seeds changes
// which inputs a given --seed reproduces.
std::vector<std::string> GltfSeedCorpus() {
  using nlohmann::json;
  using test::GltfWriter;
  std::vector<std::string> seeds;

  GltfWriter w;
  std::vector<uint8_t> png = test::TinyPng();
  int imageView = w.AddView(png.data(), png.size());
  w.Append("images", {{"bufferView", imageView}, {"mimeType", "image/png"}});
  w.Append("images", {{"uri", "data:image/png;base64," + GltfWriter::Base64(png)}});
  w.Append("textures", {{"source", 0}});
  int mat = w.Append("materials", {{"pbrMetallicRoughness", {{"baseColorTexture", {{"index", 0}}}}},
                                   {"extensions", {{"KHR_materials_ior", {{"ior", 1.4}}}}}});
  int mesh = w.AddTriangles({0, 0, 0, 1, 0, 0, 0, 1, 0, 1, 1, 0}, {0, 1, 2, 2, 1, 3}, mat);
  // Each added vertex stream matches the four positions: 12 components make 4 VEC3, 16 make 4
  // VEC4.
  int normals =
      w.AddAccessor(std::vector<int8_t>{0, 127, 0, 0, 127, 0, 0, 127, 0, 0, 127, 0}, "VEC3", GltfWriter::kByte, true);
  w.doc["meshes"][mesh]["primitives"][0]["attributes"]["NORMAL"] = normals;
  // Every joint index is 1, the second joint of the skin below, and the four weights of 0.25 add
  // up to 1.
  int joints = w.AddAccessor(std::vector<uint8_t>(16, 1), "VEC4", GltfWriter::kUnsignedByte);
  int weights = w.AddFloats(std::vector<float>(16, 0.25f), "VEC4");
  w.doc["meshes"][mesh]["primitives"][0]["attributes"]["JOINTS_0"] = joints;
  w.doc["meshes"][mesh]["primitives"][0]["attributes"]["WEIGHTS_0"] = weights;
  int delta = w.AddFloats(std::vector<float>(12, 0.1f), "VEC3");
  w.doc["meshes"][mesh]["primitives"][0]["targets"] = json::array({{{"POSITION", delta}}});
  std::vector<uint8_t> sparseIdx = {1, 3};
  int sIdx = w.AddView(sparseIdx.data(), 2);
  std::vector<float> sparseVal = {5, 6, 7, 8, 9, 10};
  int sVal = w.AddView(sparseVal.data(), 24);
  // Without a base bufferView the elements start as zeros, and the sparse part replaces 1 and 3:
  // the result is (0,0,0), (5,6,7), (0,0,0), (8,9,10).
  w.Append("accessors", {{"componentType", 5126},
                         {"count", 4},
                         {"type", "VEC3"},
                         {"sparse",
                          {{"count", 2},
                           {"indices", {{"bufferView", sIdx}, {"componentType", 5121}}},
                           {"values", {{"bufferView", sVal}}}}}});
  int times = w.AddFloats({0, 1}, "SCALAR");
  // Used twice: as the output for the two translation keys and as the offsets of two instances.
  int moves = w.AddFloats({0, 0, 0, 1, 2, 3}, "VEC3");
  int child = w.AddNode({{"name", "Child"}, {"extensions", {{"KHR_lights_punctual", {{"light", 0}}}}}}, false);
  // Skin 0 is appended only further down, which works because the document is serialized later, by
  // Bytes. The number n is too big for a signed 64-bit integer but fits an unsigned one.
  int root = w.AddNode({{"name", "Root"},
                        {"mesh", mesh},
                        {"children", {child}},
                        {"skin", 0},
                        {"extras", {{"qv_body", "dynamic"}, {"n", 12345678901234567890ULL}}},
                        {"extensions", {{"EXT_mesh_gpu_instancing", {{"attributes", {{"TRANSLATION", moves}}}}}}}});
  w.doc["extensions"]["KHR_lights_punctual"]["lights"] = json::array({{{"type", "point"}}});
  w.Append("skins", {{"joints", {root, child}}});
  w.Append("animations", {{"samplers", {{{"input", times}, {"output", moves}}}},
                          {"channels", {{{"sampler", 0}, {"target", {{"node", child}, {"path", "translation"}}}}}}});
  // Skin matrices, a cubic-spline rotation, morph weights and a sampler whose output is short.
  w.doc["skins"][0]["inverseBindMatrices"] = w.AddFloats(std::vector<float>(32, 1.0f), "MAT4");
  const int clip = w.AddAnimation("Clip");
  // A cubic spline stores in-tangent, value and out-tangent per key, so 2 keys of VEC4 need 2 * 3
  // * 4 = 24 floats.
  w.AddChannel(clip, child, "rotation", {0, 1}, std::vector<float>(24, 0.5f), "VEC4", "CUBICSPLINE");
  w.AddChannel(clip, root, "weights", {0, 0.5f, 1}, {0, 1, 0}, "SCALAR", "STEP");
  // Four keys, but only one VEC3 of output.
  w.AddChannel(clip, root, "scale", {0, 1, 2, 3}, {1, 1, 1}, "VEC3");
  w.doc["scene"] = 0;
  seeds.push_back(w.Bytes(GltfWriter::Form::Glb));
  seeds.push_back(w.Bytes(GltfWriter::Form::GltfDataUri));

  // Every group of qv_ keys, and the same keys with values of every wrong kind.
  GltfWriter showcase = test::ShowcaseLevel();
  // Must be taken before the loops below overwrite the extras in place.
  seeds.push_back(showcase.Bytes(GltfWriter::Form::Glb));
  // 1e39 is beyond the range of a float, and 1099511627776 (2^40) beyond a 32-bit integer.
  const json wrong[] = {json("text"),          json::array({1}), json(1e39),
                        json(1099511627776LL), json::object(),   json(nullptr)};
  for (size_t i = 0; i < showcase.doc["nodes"].size(); ++i) {
    json& extras = showcase.doc["nodes"][i]["extras"];
    // Indexing added a null extras to nodes that had none; those are skipped.
    if (!extras.is_object()) continue;
    // Adding the node index varies the kind for the same key: qv_body has 7 letters, so node 0
    // gets entry 1 (the array) and node 1 gets entry 2 (1e39).
    for (auto& [key, value] : extras.items()) value = wrong[(i + key.size()) % std::size(wrong)];
  }
  for (auto& [key, value] : showcase.doc["scenes"][0]["extras"].items()) value = wrong[key.size() % std::size(wrong)];
  seeds.push_back(showcase.Bytes(GltfWriter::Form::GltfDataUri));

  // Broken on purpose: the fuzzers mutate from the edges the parser checks.
  seeds.push_back(R"({"nodes":[{"children":[1]},{"children":[0]}],"scenes":[{"nodes":[0]}]})");
  // AAAA decodes to 3 bytes while the buffer, its view and the float accessor all claim 4.
  seeds.push_back(
      R"({"buffers":[{"byteLength":4,"uri":"data:;base64,AAAA"}],"bufferViews":[{"buffer":0,"byteLength":4}],)"
      R"("accessors":[{"bufferView":0,"componentType":5126,"count":1,"type":"SCALAR"}]})");
  // Well-formed JSON, but nested 300 deep and with no object at the root.
  seeds.push_back(std::string(300, '[') + std::string(300, ']'));
  std::string glb = w.Bytes(GltfWriter::Form::Glb);
  // The GLB header still states the full length, but half the bytes are gone.
  seeds.push_back(glb.substr(0, glb.size() / 2));
  return seeds;
}

}  // namespace qv::fuzz
