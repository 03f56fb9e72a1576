// The importer builds a cluster hierarchy for large static meshes and logs it; morphed meshes
// and meshes it cannot build for are drawn whole.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "render/Mesh.h"
#include "scene/Scene.h"
#include "scene/import/GltfImporter.h"
#include "tests/support/CaptureStderr.h"
#include "tests/support/GltfWriter.h"

namespace qv {
namespace {

using test::GltfWriter;

// A 10 x 15 quad grid: 300 triangles.
int AddGrid(GltfWriter& w, float firstY = 0.0f) {
  std::vector<float> positions;
  std::vector<uint32_t> indices;
  for (int z = 0; z <= 15; ++z) {
    for (int x = 0; x <= 10; ++x) positions.insert(positions.end(), {float(x), 0.1f * float(x % 3), float(z)});
  }
  positions[1] = firstY;
  for (uint32_t z = 0; z < 15; ++z) {
    for (uint32_t x = 0; x < 10; ++x) {
      const uint32_t a = z * 11 + x, b = a + 1, c = a + 11, d = c + 1;
      indices.insert(indices.end(), {a, c, b, b, c, d});
    }
  }
  return w.AddTriangles(positions, indices);
}

std::shared_ptr<Mesh> Import(const GltfWriter& w) {
  const std::string text = w.Bytes(GltfWriter::Form::GltfDataUri);
  gltf::Document doc;
  std::string error;
  EXPECT_TRUE(gltf::ParseBytes(reinterpret_cast<const uint8_t*>(text.data()), text.size(), doc, error)) << error;
  EXPECT_TRUE(gltf::LoadBuffers(doc, "", error)) << error;
  Scene scene;
  GltfImporter importer(scene, doc, "", {}, nullptr);
  auto parts = importer.MeshParts(0, -1);
  return parts.empty() ? nullptr : parts[0].mesh;
}

TEST(VirtualGeometryImport, LargeStaticMeshesGetClustersAndTheBuildIsLogged) {
  GltfWriter w;
  AddGrid(w);
  test::CaptureStderr err;
  auto mesh = Import(w);
  ASSERT_TRUE(mesh);
  EXPECT_FALSE(mesh->Clusters().empty());
  const std::string text = err.Text();
  EXPECT_NE(text.find("Virtual geometry: 300 triangles -> "), std::string::npos) << text;
  EXPECT_NE(text.find(" clusters in all) in "), std::string::npos) << text;
}

TEST(VirtualGeometryImport, MorphedAndBrokenMeshesAreDrawnWhole) {
  GltfWriter morphed;
  const int mesh = AddGrid(morphed);
  morphed.doc["meshes"][mesh]["primitives"][0]["targets"] = {
      {{"POSITION", morphed.AddFloats(std::vector<float>(11 * 16 * 3, 0.5f), "VEC3")}}};
  GltfWriter nan;
  AddGrid(nan, std::numeric_limits<float>::quiet_NaN());
  for (const GltfWriter* w : {&morphed, &nan}) {
    test::CaptureStderr err;
    auto m = Import(*w);
    ASSERT_TRUE(m);
    EXPECT_TRUE(m->Clusters().empty());
    EXPECT_EQ(err.Text().find("Virtual geometry:"), std::string::npos) << err.Text();
  }
}

}  // namespace
}  // namespace qv
