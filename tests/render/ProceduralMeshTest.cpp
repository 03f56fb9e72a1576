// Generated boxes, spheres and capsules, and tangents.
#include <gtest/gtest.h>

#include <algorithm>

#include <glm/geometric.hpp>

#include "render/core/Mesh.h"

namespace qv {
namespace {

// Every triangle faces away from the mesh's centre (counter-clockwise seen from outside).
void ExpectOutwardWinding(const Mesh& mesh, glm::vec3 centre) {
  const auto& v = mesh.Vertices();
  const auto& idx = mesh.Indices();
  for (size_t t = 0; t + 2 < idx.size(); t += 3) {
    const glm::vec3 a = v[idx[t]].position, b = v[idx[t + 1]].position, c = v[idx[t + 2]].position;
    const glm::vec3 n = glm::cross(b - a, c - a);
    if (glm::length(n) < 1e-6f) continue;  // pole triangles collapse to a line
    EXPECT_GT(glm::dot(n, (a + b + c) / 3.0f - centre), 0.0f) << "triangle " << t / 3;
  }
}

TEST(ProceduralMeshes, BoxFacesSpanTheirSizeInUvs) {
  const auto box = Mesh::MakeBox({1, 2, 3}, 0.5f);
  ASSERT_EQ(box->Vertices().size(), 24u);
  ASSERT_EQ(box->Indices().size(), 36u);
  EXPECT_EQ(box->BoundsMin(), glm::vec3(-1, -2, -3));
  EXPECT_EQ(box->BoundsMax(), glm::vec3(1, 2, 3));
  // The +X face: right axis -Z, so u spans -3 x s .. 3 x s and v spans -2 x s .. 2 x s.
  for (int i = 0; i < 4; ++i) {
    const Vertex& v = box->Vertices()[i];
    EXPECT_EQ(v.position.x, 1.0f);
    EXPECT_EQ(v.normal, glm::vec3(1, 0, 0));
    EXPECT_EQ(v.tangent, glm::vec4(0, 0, -1, 1));
    EXPECT_EQ(std::abs(v.uv.x), 1.5f);
    EXPECT_EQ(std::abs(v.uv.y), 1.0f);
    EXPECT_EQ(v.uv.x, -v.position.z * 0.5f);
    EXPECT_EQ(v.lightmapUv, glm::vec2(-1, -1));
  }
  ExpectOutwardWinding(*box, glm::vec3(0));
}

TEST(ProceduralMeshes, SphereHasDoubledSeamAndPoleOnTop) {
  const auto sphere = Mesh::MakeSphere(2.0f, 8, 6);
  ASSERT_EQ(sphere->Vertices().size(), 7u * 9u);
  ASSERT_EQ(sphere->Indices().size(), 6u * 6u * 8u);
  EXPECT_NEAR(sphere->Vertices()[0].position.y, 2.0f, 1e-6f);
  EXPECT_EQ(sphere->Vertices()[0].uv, glm::vec2(0, 0));
  EXPECT_EQ(sphere->Vertices()[8].uv, glm::vec2(1, 0));
  for (const Vertex& v : sphere->Vertices()) EXPECT_NEAR(glm::length(v.position), 2.0f, 1e-5f);
  ExpectOutwardWinding(*sphere, glm::vec3(0));
}

TEST(ProceduralMeshes, CapsuleStandsOnItsFeet) {
  struct Case {
    float radius, height;
    int rings;
    size_t rows;
    float bottom, top;
  };
  const Case cases[] = {
      {0.3f, 1.8f, 7, 10, 0.0f, 1.8f},  // odd rings rounded up to 8: 10 rows
      {0.3f, 1.8f, 8, 10, 0.0f, 1.8f},
      {0.5f, 0.6f, 4, 6, -0.2f, 0.8f},  // shorter than its diameter: a sphere around height / 2
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "rings " << c.rings << " height " << c.height);
    const auto capsule = Mesh::MakeCapsule(c.radius, c.height, 12, c.rings);
    ASSERT_EQ(capsule->Vertices().size(), c.rows * 13);
    EXPECT_EQ(capsule->Indices().size(), (c.rows - 1) * 12 * 6);
    EXPECT_NEAR(capsule->BoundsMin().y, c.bottom, 1e-5f);
    EXPECT_NEAR(capsule->BoundsMax().y, c.top, 1e-5f);
    EXPECT_NEAR(capsule->Vertices().back().uv.y, 1.0f, 1e-6f);
    ExpectOutwardWinding(*capsule, glm::vec3(0, c.height / 2, 0));
  }
}

TEST(Tangents, FollowTheUvGradientAndFallBackWhereThereIsNone) {
  std::vector<Vertex> v(6);
  // A quad in the XZ plane facing +Y with u along +X and v along -Z.
  const glm::vec3 positions[] = {{0, 0, 0}, {1, 0, 0}, {1, 0, -1}, {0, 0, -1}};
  const glm::vec2 uvs[] = {{0, 0}, {1, 0}, {1, 1}, {0, 1}};
  for (int i = 0; i < 4; ++i) {
    v[i].position = positions[i];
    v[i].normal = {0, 1, 0};
    v[i].uv = uvs[i];
    v[i].tangent = {9, 9, 9, 9};
  }
  // A triangle whose UVs are all equal: its vertices get the fallback tangent.
  v[4].position = {0, 0, 0};
  v[4].normal = {1, 0, 0};
  v[5].position = {0, 1, 0};
  v[5].normal = {0, 1, 0};
  std::vector<uint32_t> indices = {0, 1, 2, 0, 2, 3, 4, 5, 4, 1, 2};  // one incomplete triangle
  ComputeTangents(v, indices);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(v[i].tangent, glm::vec4(1, 0, 0, 1)) << i;
  EXPECT_EQ(v[4].tangent, glm::vec4(0, 0, -1, 1)) << "cross(up, n) for n = +X";
  EXPECT_EQ(v[5].tangent, glm::vec4(0, 0, 1, 1)) << "n = +Y falls back to cross(+X, n)";
  EXPECT_EQ(v[0].uv, glm::vec2(0, 0)) << "only the tangent is written";

  // Mirrored UVs flip the handedness.
  for (int i = 0; i < 4; ++i) v[i].uv.y = -v[i].uv.y;
  ComputeTangents(v, indices);
  EXPECT_EQ(v[0].tangent, glm::vec4(1, 0, 0, -1));

  // Indices past the vertices (a broken file) are skipped, not followed.
  ComputeTangents(v, {0, 1, 99});
  EXPECT_EQ(v[0].tangent, glm::vec4(0, 0, 1, 1));
}

}  // namespace
}  // namespace qv
