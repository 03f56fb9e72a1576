// Ids of meshes and materials: creation order, never shared, kept across assignment.
#include <gtest/gtest.h>

#include <memory>
#include <utility>

#include "render/core/Material.h"
#include "render/core/Mesh.h"

namespace qv {
namespace {

TEST(ResourceId, EveryResourceHasItsOwnIdInCreationOrder) {
  Material first;
  Material second;
  EXPECT_GT(first.Id(), 0u);
  EXPECT_LT(first.Id(), second.Id());

  // A copy or a moved-to material is another material; assignment changes values, not identity.
  const Material copy(first);
  EXPECT_GT(copy.Id(), second.Id());
  const uint32_t secondId = second.Id();
  second = first;
  EXPECT_EQ(second.Id(), secondId);
  Material moved(std::move(second));
  EXPECT_NE(moved.Id(), secondId);
  EXPECT_EQ(second.Id(), secondId);

  const auto a = Mesh::MakeBox(glm::vec3(1.0f), 1.0f);
  const auto b = Mesh::MakeBox(glm::vec3(1.0f), 1.0f);
  EXPECT_LT(a->Id(), b->Id());
}

}  // namespace
}  // namespace qv
