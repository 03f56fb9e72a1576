// How the frame core sees a mesh part of real meshes and materials.
#include <gtest/gtest.h>

#include <memory>

#include "render/Material.h"
#include "render/Mesh.h"
#include "render/MeshPartShape.h"
#include "scene/RenderComponents.h"

namespace qv {
namespace {

TEST(MeshPartShape, BoundsIdsRangesAndTransparencyComeFromTheMeshAndMaterial) {
  const auto box = Mesh::MakeBox(glm::vec3(1.0f, 2.0f, 3.0f), 1.0f);
  auto material = [](int alphaMode, float transmission, float cutout) {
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
      {"opaque", {box, material(Material::kOpaque, 0.0f, 0.0f)}, false, false},
      {"masked", {box, material(Material::kMask, 0.0f, 0.0f)}, false, false},
      {"blended", {box, material(Material::kBlend, 0.0f, 0.0f)}, true, false},
      {"glass", {box, material(Material::kOpaque, 0.5f, 0.0f)}, true, false},
      {"cut out", {box, material(Material::kOpaque, 0.0f, 2.0f)}, false, true},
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
  const PartShape none = DescribeMeshPart(MeshPart{nullptr, material(Material::kBlend, 0.0f, 0.0f)});
  EXPECT_FALSE(none.hasMesh);
  EXPECT_TRUE(none.transparent);
  EXPECT_GT(none.boundsMin.x, none.boundsMax.x);  // no box
}

}  // namespace
}  // namespace qv
