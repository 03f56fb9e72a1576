// How the frame core sees a mesh part of real meshes and materials.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include <glm/gtc/matrix_transform.hpp>

#include "render/core/Material.h"
#include "render/core/Mesh.h"
#include "render/core/MeshPartShape.h"
#include "render/frame/OccluderChunks.h"
#include "render/frame/OcclusionCulling.h"
#include "scene/RenderComponents.h"

namespace qv {
namespace {

TEST(MeshPartShape, BoundsIdsRangesAndTransparencyComeFromTheMeshAndMaterial) {
  const auto box = Mesh::MakeBox(glm::vec3(1.0f, 2.0f, 3.0f), 1.0f);
  auto material = [](AlphaMode alphaMode, float transmission, float cutout) {
    auto m = std::make_shared<Material>();
    m->alphaMode = alphaMode;
    m->transmission = transmission;
    m->cameraCutout = cutout;
    return m;
  };
  struct Case {
    const char* name;
    MeshPart part;
    bool transparent;
    bool cutout;
  };
  const Case cases[] = {
      {"opaque", {box, material(AlphaMode::Opaque, 0.0f, 0.0f)}, false, false},
      {"masked", {box, material(AlphaMode::Mask, 0.0f, 0.0f)}, false, false},
      {"blended", {box, material(AlphaMode::Blend, 0.0f, 0.0f)}, true, false},
      {"glass", {box, material(AlphaMode::Opaque, 0.5f, 0.0f)}, true, false},
      {"cut out", {box, material(AlphaMode::Opaque, 0.0f, 2.0f)}, false, true},
      {"default material", {box, nullptr}, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const PartShape shape = DescribeMeshPart(c.part);
    EXPECT_TRUE(shape.hasMesh);
    EXPECT_EQ(shape.boundsMin, glm::vec3(-1.0f, -2.0f, -3.0f));
    EXPECT_EQ(shape.boundsMax, glm::vec3(1.0f, 2.0f, 3.0f));
    EXPECT_EQ(shape.meshId, box->Id());
    EXPECT_EQ(shape.materialId, c.part.material ? c.part.material->Id() : 0u);
    EXPECT_EQ(shape.indexCount, 36u);
    EXPECT_EQ(shape.firstIndex, box->IndexOffset());
    EXPECT_EQ(shape.baseVertex, box->VertexOffset());
    EXPECT_EQ(shape.transparent, c.transparent);
    EXPECT_EQ(shape.cameraCutout, c.cutout);
  }
  const PartShape none = DescribeMeshPart(MeshPart{nullptr, material(AlphaMode::Blend, 0.0f, 0.0f)});
  EXPECT_FALSE(none.hasMesh);
  EXPECT_TRUE(none.transparent);
  EXPECT_GT(none.boundsMin.x, none.boundsMax.x);  // no box
}

// A wall of 40 x 24 cells over [-1, 1]^2 at depth z (object space).
std::shared_ptr<Mesh> WallMesh(float z) {
  constexpr int kColumns = 40, kRows = 24;
  std::vector<Vertex> vertices;
  std::vector<uint32_t> indices;
  for (int j = 0; j <= kRows; ++j) {
    for (int i = 0; i <= kColumns; ++i) {
      Vertex v;
      v.position = {float(i) / kColumns * 2.0f - 1.0f, float(j) / kRows * 2.0f - 1.0f, z};
      vertices.push_back(v);
    }
  }
  for (int j = 0; j < kRows; ++j) {
    for (int i = 0; i < kColumns; ++i) {
      const uint32_t a = uint32_t(j * (kColumns + 1) + i), b = a + 1, c = a + kColumns + 1, d = c + 1;
      indices.insert(indices.end(), {a, b, d, a, d, c});
    }
  }
  return std::make_shared<Mesh>(std::move(vertices), std::move(indices));
}

TEST(MeshPartShape, OccluderBoxesAreTheMeshsOwnEvenAtAFreedMeshsAddress) {
  // A wall far behind a near one is freed and a wall in front is made in its place (the
  // allocator tends to hand out the same addresses): the new mesh's description must carry boxes
  // of its own positions, or the wall in front would be left out as hidden.
  auto opaque = std::make_shared<Material>();
  const glm::mat4 viewProj = glm::perspective(glm::radians(60.0f), 16.0f / 9.0f, 0.1f, 100.0f);
  const glm::mat4 nearModel = glm::scale(glm::translate(glm::mat4(1.0f), {0.0f, 0.0f, -6.0f}), {2.0f, 1.2f, 1.0f});
  const glm::mat4 model = glm::scale(glm::translate(glm::mat4(1.0f), {0.0f, 0.0f, -12.0f}), {2.0f, 1.2f, 1.0f});
  const auto nearWall = WallMesh(0.0f);
  OccluderMesh nearMesh;
  ASSERT_TRUE(DescribeMeshOccluder({nearWall, opaque}, nearMesh));
  for (float z : {0.0f, 10.0f, 0.0f}) {  // behind, in front (world z -2), behind again
    SCOPED_TRACE(z);
    auto wall = WallMesh(z);
    OccluderMesh mesh;
    ASSERT_TRUE(DescribeMeshOccluder({wall, opaque}, mesh));
    ASSERT_NE(mesh.chunks, nullptr);
    EXPECT_TRUE(mesh.chunks->Describe(mesh));
    EXPECT_EQ(mesh.chunks->chunks[0].low[2], z);
    OcclusionBuffer expected, buffer;
    for (OcclusionBuffer* b : {&expected, &buffer}) {
      b->Begin(viewProj);
      b->RasterizeMesh(nearMesh, nearModel);
    }
    buffer.RasterizeMesh(mesh, model);
    mesh.chunks = nullptr;
    expected.RasterizeMesh(mesh, model);
    EXPECT_EQ(buffer.Level(0), expected.Level(0));
    wall.reset();  // the next wall may take its place
  }
  // Parts too big to occlude get no boxes (the pass does not rasterise them).
  std::vector<Vertex> vertices(3);
  const auto big =
      std::make_shared<Mesh>(std::move(vertices), std::vector<uint32_t>(OcclusionCulling::kMaxOccluderIndices + 3, 0));
  OccluderMesh bigMesh;
  ASSERT_TRUE(DescribeMeshOccluder({big, opaque}, bigMesh));
  EXPECT_EQ(bigMesh.chunks, nullptr);
}

}  // namespace
}  // namespace qv
