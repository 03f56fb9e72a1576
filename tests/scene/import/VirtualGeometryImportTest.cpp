// The importer builds a cluster hierarchy only for the meshes of nodes marked "qv_virtual", once
// per mesh however many marked nodes share it, and logs each build; morphed meshes and meshes it
// cannot build for are drawn whole.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "render/core/Mesh.h"
#include "scene/Scene.h"
#include "scene/import/GltfImporter.h"
#include "tests/support/CaptureStderr.h"
#include "tests/support/GltfWriter.h"

namespace qv {
namespace {

using nlohmann::json;
using test::GltfWriter;

// A 10 x 15 quad grid of 11 x 16 vertices: 300 triangles.
json GridPrimitive(GltfWriter& w, float firstY = 0.0f) {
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
  return {{"attributes", {{"POSITION", w.AddFloats(positions, "VEC3")}}},
          {"indices", w.AddAccessor(indices, "SCALAR", GltfWriter::kUnsignedInt)}};
}

enum class Shape { Plain, ShapeKeys, Shared, TwoPrimitives };

/// A level of one node (two for Shared, both with the same mesh and mark) whose mesh is built
/// as `shape` says; `mark` is the nodes' extras.
GltfWriter MarkedLevel(Shape shape, const json& mark, float firstY = 0.0f) {
  GltfWriter w;
  json primitives = json::array({GridPrimitive(w, firstY)});
  if (shape == Shape::ShapeKeys)
    primitives[0]["targets"] = {{{"POSITION", w.AddFloats(std::vector<float>(11 * 16 * 3, 0.5f), "VEC3")}}};
  if (shape == Shape::TwoPrimitives) primitives.push_back(GridPrimitive(w));
  const int mesh = w.Append("meshes", {{"primitives", primitives}});
  w.AddNode({{"name", "Ground"}, {"mesh", mesh}, {"extras", mark}});
  if (shape == Shape::Shared) w.AddNode({{"name", "Copy"}, {"mesh", mesh}, {"extras", mark}});
  return w;
}

struct Imported {
  Scene scene;
  std::string log;
  /// Every part's mesh of every MeshRenderer, in entity order.
  std::vector<std::shared_ptr<Mesh>> Meshes() const {
    std::vector<std::shared_ptr<Mesh>> meshes;
    for (Entity e : scene.registry.View<MeshRenderer>())
      for (const MeshPart& part : scene.registry.Get<MeshRenderer>(e).parts) meshes.push_back(part.mesh);
    return meshes;
  }
};

std::unique_ptr<Imported> Import(const GltfWriter& w) {
  const std::string text = w.Bytes(GltfWriter::Form::GltfDataUri);
  gltf::Document doc;
  std::string error;
  EXPECT_TRUE(gltf::ParseBytes(reinterpret_cast<const uint8_t*>(text.data()), text.size(), doc, error)) << error;
  EXPECT_TRUE(gltf::LoadBuffers(doc, {}, error)) << error;
  auto imported = std::make_unique<Imported>();
  test::CaptureStderr err;
  GltfImporter(imported->scene, doc, "", {}, nullptr).Import(false, kNullEntity);
  imported->log = err.Text();
  return imported;
}

size_t CountOf(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

TEST(VirtualGeometryImport, OnlyMarkedMeshesWithoutShapeKeysGetClustersOncePerMesh) {
  const json absent = json::object(), off = {{"qv_virtual", false}}, on = {{"qv_virtual", true}};
  struct Case {
    const char* name;
    json mark;
    Shape shape;
    size_t meshes;  // parts over all nodes
    bool clusters;  // every one of them has clusters (else none has)
    size_t builds;  // "Virtual geometry:" lines
  };
  const Case cases[] = {
      {"absent, plain", absent, Shape::Plain, 1, false, 0},
      {"absent, shape keys", absent, Shape::ShapeKeys, 1, false, 0},
      {"absent, shared", absent, Shape::Shared, 2, false, 0},
      {"absent, two primitives", absent, Shape::TwoPrimitives, 2, false, 0},
      {"false, plain", off, Shape::Plain, 1, false, 0},
      {"false, shape keys", off, Shape::ShapeKeys, 1, false, 0},
      {"false, shared", off, Shape::Shared, 2, false, 0},
      {"false, two primitives", off, Shape::TwoPrimitives, 2, false, 0},
      {"true, plain", on, Shape::Plain, 1, true, 1},
      {"true, shape keys", on, Shape::ShapeKeys, 1, false, 0},
      {"true, shared", on, Shape::Shared, 2, true, 1},
      {"true, two primitives", on, Shape::TwoPrimitives, 2, true, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto imported = Import(MarkedLevel(c.shape, c.mark));
    const auto meshes = imported->Meshes();
    ASSERT_EQ(meshes.size(), c.meshes);
    for (const auto& mesh : meshes) {
      ASSERT_TRUE(mesh);
      EXPECT_EQ(!mesh->Clusters().empty(), c.clusters);
    }
    if (c.shape == Shape::Shared) {
      EXPECT_EQ(meshes[0], meshes[1]) << "the nodes share one Mesh";
    }
    EXPECT_EQ(CountOf(imported->log, "Virtual geometry: 300 triangles -> "), c.builds) << imported->log;
    EXPECT_EQ(CountOf(imported->log, "Virtual geometry:"), c.builds) << imported->log;
    if (c.builds > 0) {
      EXPECT_NE(imported->log.find(" clusters in all) in "), std::string::npos) << imported->log;
    }
  }
}

TEST(VirtualGeometryImport, AMarkedMeshItCannotBuildForIsDrawnWhole) {
  auto imported = Import(MarkedLevel(Shape::Plain, {{"qv_virtual", true}}, std::numeric_limits<float>::quiet_NaN()));
  const auto meshes = imported->Meshes();
  ASSERT_EQ(meshes.size(), 1u);
  EXPECT_TRUE(meshes[0]->Clusters().empty());
  EXPECT_EQ(imported->log.find("Virtual geometry:"), std::string::npos) << imported->log;
}

}  // namespace
}  // namespace qv
