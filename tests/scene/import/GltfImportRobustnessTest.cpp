// Broken files through the whole import: every number of a rich level, in turn, replaced by a
// value on an edge the reader or the mesh builder checks. No case may crash, and every mesh that
// comes out must be safe to draw (indices inside its vertices, morph deltas per vertex).
#include <gtest/gtest.h>

#include <cctype>

#include "render/core/Mesh.h"
#include "scene/import/GltfImporter.h"
#include "scene/Scene.h"
#include "tests/support/CaptureStderr.h"
#include "tests/support/GltfWriter.h"

namespace qv {
namespace {

using nlohmann::json;
using test::GltfWriter;

GltfWriter RichLevel() {
  GltfWriter w;
  std::vector<uint8_t> png = test::TinyPng();
  int imageView = w.AddView(png.data(), png.size());
  w.Append("images", {{"bufferView", imageView}});
  w.Append("textures", {{"source", 0}});
  w.Append("materials",
           {{"pbrMetallicRoughness", {{"baseColorTexture", {{"index", 0}}}}}, {"occlusionTexture", {{"index", 0}}}});
  int mesh = w.AddTriangles({0, 0, 0, 1, 0, 0, 0, 1, 0, 1, 1, 0}, {0, 1, 2, 2, 1, 3}, 0);
  auto& p = w.doc["meshes"][mesh]["primitives"][0];
  p["attributes"]["JOINTS_0"] = w.AddAccessor(std::vector<uint16_t>(16, 1), "VEC4", GltfWriter::kUnsignedShort);
  p["attributes"]["WEIGHTS_0"] = w.AddAccessor(std::vector<uint8_t>(16, 64), "VEC4", GltfWriter::kUnsignedByte, true);
  p["attributes"]["TEXCOORD_0"] = w.AddFloats({0, 0, 1, 0, 0, 1, 1, 1}, "VEC2");
  p["targets"] = json::array({{{"POSITION", w.AddFloats({1, 1, 1, 2, 2, 2}, "VEC3")}}});
  std::vector<uint8_t> idx = {1, 3};
  std::vector<float> val = {5, 6, 7, 8, 9, 10};
  int iv = w.AddView(idx.data(), 2), vv = w.AddView(val.data(), 24);
  int sparse = w.Append(
      "accessors",
      {{"componentType", 5126},
       {"count", 4},
       {"type", "VEC3"},
       {"sparse",
        {{"count", 2}, {"indices", {{"bufferView", iv}, {"componentType", 5121}}}, {"values", {{"bufferView", vv}}}}}});
  w.Append("meshes", {{"primitives", {{{"attributes", {{"POSITION", sparse}}}}}}});
  w.doc["extensions"]["KHR_lights_punctual"]["lights"] = json::array({{{"type", "spot"}}});
  int child =
      w.AddNode({{"name", "Child"}, {"mesh", 1}, {"extensions", {{"KHR_lights_punctual", {{"light", 0}}}}}}, false);
  w.AddNode({{"name", "Root"}, {"mesh", mesh}, {"children", {child}}, {"rotation", {0, 0, 0, 1}}});
  w.doc["scene"] = 0;
  return w;
}

TEST(GltfImportRobustness, EveryNumberOnAnEdgeImportsSafely) {
  const std::string text = RichLevel().JsonText(GltfWriter::Form::GltfDataUri);
  const char* const edges[] = {"-1", "0", "2", "3", "7", "65535", "4294967295", "16777216", "1e300", "0.5"};
  size_t cases = 0, imported = 0;
  test::CaptureStderr quiet;
  for (size_t at = 0; at < text.size(); ++at) {
    // Each number literal outside strings: it starts at a digit or '-' after a JSON delimiter.
    bool starts = (std::isdigit(static_cast<unsigned char>(text[at])) || text[at] == '-') && at > 0 &&
                  std::string_view(":,[").find(text[at - 1]) != std::string_view::npos;
    if (!starts) continue;
    size_t end = text.find_first_not_of("0123456789.eE+-", at);
    for (const char* edge : edges) {
      std::string mutant = text.substr(0, at) + edge + text.substr(end);
      ++cases;
      gltf::Document doc;
      std::string error;
      if (!gltf::ParseBytes(reinterpret_cast<const uint8_t*>(mutant.data()), mutant.size(), doc, error)) continue;
      if (!gltf::LoadBuffers(doc, {}, error)) continue;
      ++imported;
      Scene scene;
      GltfImporter importer(scene, doc, "", {}, nullptr);
      importer.BuildGeometryInParallel();
      importer.Import(false, kNullEntity);
      for (Entity e : scene.registry.View<MeshRenderer>()) {
        for (const MeshPart& part : scene.registry.Get<MeshRenderer>(e).parts) {
          const auto& vertices = part.mesh->Vertices();
          for (uint32_t index : part.mesh->Indices()) ASSERT_LT(index, vertices.size()) << mutant;
          EXPECT_EQ(part.mesh->MorphDeltas().size(), 2 * vertices.size() * part.mesh->MorphTargetCount());
        }
      }
    }
  }
  // The sweep must reach the importer, not stop at the parser every time.
  EXPECT_GT(cases, 500u);
  EXPECT_GT(imported, cases / 8);
}

}  // namespace
}  // namespace qv
