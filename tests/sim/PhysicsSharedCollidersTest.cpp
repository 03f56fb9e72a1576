// Triangle-mesh colliders built together at level start: one per distinct mesh, shared by its
// bodies, and a world that is the same as one built body by body.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include <BulletCollision/CollisionShapes/btScaledBvhTriangleMeshShape.h>
#include <BulletCollision/CollisionShapes/btTriangleInfoMap.h>

#include "render/GlObjects.h"
#include "render/core/Mesh.h"
#include "tests/sim/PhysicsTestScene.h"

namespace qv {
namespace {

using test::PhysicsTestScene;

/// A level of static mesh bodies: a row of differently sized boxes and spheres (each its own
/// mesh), three bodies that share one sphere mesh, one of them scaled, and a floor.
struct MeshLevel {
  std::shared_ptr<Mesh> sharedSphere = Mesh::MakeSphere(1.0f, 12, 8);
  std::vector<Entity> row;
  Entity shared[3] = {};

  Entity Add(Scene& scene, const char* name, std::shared_ptr<Mesh> mesh, const glm::vec3& position,
             const glm::vec3& scale = glm::vec3(1.0f)) {
    const Entity entity = scene.CreateEntity(name, Transform{position, glm::quat(1, 0, 0, 0), scale});
    scene.registry.Emplace<MeshRenderer>(entity).parts.push_back({std::move(mesh), nullptr});
    PhysicsBody& body = scene.registry.Emplace<PhysicsBody>(entity);
    body.type = BodyType::Static;
    body.shape = BodyShape::Mesh;
    return entity;
  }

  void Fill(Scene& scene) {
    Add(scene, "Floor", Mesh::MakeBox({20, 0.5f, 20}, 1.0f), {0, -0.5f, 0});
    for (int i = 0; i < 24; ++i) {
      const float x = -12.0f + static_cast<float>(i);
      row.push_back(i % 2 ? Add(scene, "Box", Mesh::MakeBox(glm::vec3(0.2f + 0.01f * i), 1.0f), {x, 1, -4})
                          : Add(scene, "Ball", Mesh::MakeSphere(0.3f + 0.01f * i, 10, 6), {x, 1, -4}));
    }
    shared[0] = Add(scene, "Shared A", sharedSphere, {-4, 1, 4});
    shared[1] = Add(scene, "Shared B", sharedSphere, {0, 1, 4});
    shared[2] = Add(scene, "Shared C", sharedSphere, {4, 2, 4}, glm::vec3(2.0f));
  }
};

class PhysicsSharedCollidersTest : public ::testing::Test {
 protected:
  void SetUp() override { SetGlObjectsEnabled(false); }
  static const BodySlot& Slot(PhysicsTestScene& t, Entity entity) {
    return *t.world.ImplForTests().Slot(t.world.FindBody(entity)->bodyId);
  }
};

TEST_F(PhysicsSharedCollidersTest, BodiesOfOneMeshShareOneTriangleTree) {
  PhysicsTestScene t;
  MeshLevel level;
  level.Fill(t.scene);
  t.Build();
  const ColliderShape& a = *Slot(t, level.shared[0]).collider;
  const ColliderShape& b = *Slot(t, level.shared[1]).collider;
  const ColliderShape& c = *Slot(t, level.shared[2]).collider;
  ASSERT_TRUE(a.meshShape);
  EXPECT_EQ(a.meshShape, b.meshShape);
  EXPECT_EQ(a.meshShape, c.meshShape);
  // Whichever body's scale the tree was built at uses it as it is; a body of another scale
  // scales the same tree instead of copying it.
  auto treeOf = [](const ColliderShape& collider) -> const btCollisionShape* {
    if (collider.root->getShapeType() != SCALED_TRIANGLE_MESH_SHAPE_PROXYTYPE) return collider.root;
    return static_cast<const btScaledBvhTriangleMeshShape*>(collider.root)->getChildShape();
  };
  for (const ColliderShape* collider : {&a, &b, &c}) EXPECT_EQ(treeOf(*collider), a.meshShape.get());
  EXPECT_EQ(a.root->getShapeType(), b.root->getShapeType());
  EXPECT_NE(a.root->getShapeType(), c.root->getShapeType());
  EXPECT_TRUE(t.Body(level.shared[2])->getCollisionFlags() & btCollisionObject::CF_CUSTOM_MATERIAL_CALLBACK);
  EXPECT_NEAR(c.boundsMax.x, 2.0f, 1e-4f);
  // Distinct meshes keep their own.
  EXPECT_NE(Slot(t, level.row[0]).collider->meshShape, Slot(t, level.row[2]).collider->meshShape);

  // Each body is where its own entity is, the scaled one twice as large: rays from above meet
  // the tops of the spheres (radius 1, the scaled one 2).
  const struct {
    Entity entity;
    glm::vec3 origin;
    float top;
  } rays[] = {
      {level.shared[0], {-4, 10, 4}, 2.0f}, {level.shared[1], {0, 10, 4}, 2.0f}, {level.shared[2], {4, 10, 4}, 4.0f}};
  for (const auto& ray : rays) {
    const RaycastHit hit = t.world.Raycast(ray.origin, {0, -1, 0}, 20.0f);
    ASSERT_TRUE(hit.hit);
    EXPECT_EQ(hit.entity, ray.entity);
    EXPECT_NEAR(hit.point.y, ray.top, 0.02f);
  }
}

TEST_F(PhysicsSharedCollidersTest, CopiesOfAMeshUnderOtherNamesShareOneTriangleTree) {
  // Separate mesh objects with the same positions and indices (normals and UVs may differ: the
  // collider does not read them) share one tree; a change of one position or of the winding does not.
  const std::shared_ptr<Mesh> original = Mesh::MakeSphere(0.5f, 10, 6);
  std::vector<Vertex> otherNormals = original->Vertices();
  for (Vertex& v : otherNormals) v.normal = -v.normal;
  std::vector<Vertex> moved = original->Vertices();
  moved[7].position.y += 0.001f;
  std::vector<uint32_t> flipped = original->Indices();
  for (size_t i = 0; i + 2 < flipped.size(); i += 3) std::swap(flipped[i + 1], flipped[i + 2]);
  const struct {
    const char* name;
    std::shared_ptr<Mesh> mesh;
    bool shares;
  } cases[] = {
      {"copy", std::make_shared<Mesh>(original->Vertices(), original->Indices()), true},
      {"other normals", std::make_shared<Mesh>(otherNormals, original->Indices()), true},
      {"one vertex moved", std::make_shared<Mesh>(moved, original->Indices()), false},
      {"winding flipped", std::make_shared<Mesh>(original->Vertices(), flipped), false},
  };
  PhysicsTestScene t;
  MeshLevel level;
  const Entity first = level.Add(t.scene, "Original", original, {-6, 1, 0});
  std::vector<Entity> bodies;
  float x = -3.0f;
  for (const auto& c : cases) bodies.push_back(level.Add(t.scene, c.name, c.mesh, {x += 3.0f, 1, 0}));
  t.Build();
  const ColliderShape& shared = *Slot(t, first).collider;
  ASSERT_TRUE(shared.meshShape);
  for (size_t i = 0; i < bodies.size(); ++i) {
    const ColliderShape& collider = *Slot(t, bodies[i]).collider;
    EXPECT_EQ(collider.meshShape == shared.meshShape, cases[i].shares) << cases[i].name;
    // Each body is where its own entity is.
    const glm::vec3 above = t.Position(bodies[i]) + glm::vec3(0, 5, 0);
    const RaycastHit hit = t.world.Raycast(above, {0, -1, 0}, 20.0f);
    ASSERT_TRUE(hit.hit) << cases[i].name;
    EXPECT_EQ(hit.entity, bodies[i]) << cases[i].name;
  }
}

TEST_F(PhysicsSharedCollidersTest, LevelBuiltTogetherEqualsBodiesBuiltOneByOne) {
  // One world from StartLevel (colliders on the worker pool, shared by mesh), one where every
  // body is added alone after an empty start, as the world built them before.
  PhysicsTestScene together, alone;
  MeshLevel levelA, levelB;
  levelA.Fill(together.scene);
  levelB.sharedSphere = levelA.sharedSphere;
  levelB.Fill(alone.scene);
  const Entity crateA = together.AddBox("Crate", BodyType::Dynamic, {0, 3, 4}, glm::vec3(0.5f));
  const Entity crateB = alone.AddBox("Crate", BodyType::Dynamic, {0, 3, 4}, glm::vec3(0.5f));
  together.Build();
  std::vector<Entity> entities;
  for (Entity e : alone.scene.registry.View<PhysicsBody>()) entities.push_back(e);
  for (Entity e : entities) alone.scene.registry.Get<PhysicsBody>(e).type = BodyType::None;
  alone.Build();
  for (Entity e : entities) {
    alone.scene.registry.Get<PhysicsBody>(e).type = e == crateB ? BodyType::Dynamic : BodyType::Static;
    ASSERT_TRUE(alone.world.AddBody(alone.scene, e));
  }
  ASSERT_EQ(together.world.BodyCount(), alone.world.BodyCount());

  // A grid of slanted rays over every body but the scaled one (which the one-by-one world bakes
  // into its own tree) meets the same points with the same normals.
  int hits = 0;
  for (int ix = 0; ix < 52; ++ix) {
    for (int iz = 0; iz < 24; ++iz) {
      const glm::vec3 origin(-13.0f + 0.5f * ix, 3.0f, -6.0f + 0.5f * iz);
      if (std::abs(origin.x - 4.0f) < 3.0f && std::abs(origin.z - 4.0f) < 3.0f) continue;
      const glm::vec3 direction = glm::normalize(glm::vec3(0.05f * ((ix % 5) - 2), -1.0f, 0.05f * ((iz % 3) - 1)));
      const RaycastHit a = together.world.Raycast(origin, direction, 30.0f);
      const RaycastHit b = alone.world.Raycast(origin, direction, 30.0f);
      ASSERT_EQ(a.hit, b.hit) << ix << "," << iz;
      if (!a.hit) continue;
      ++hits;
      EXPECT_EQ(a.point, b.point) << ix << "," << iz;
      EXPECT_EQ(a.normal, b.normal) << ix << "," << iz;
      EXPECT_EQ(together.scene.registry.Get<NameComponent>(a.entity).name,
                alone.scene.registry.Get<NameComponent>(b.entity).name)
          << ix << "," << iz;
    }
  }
  EXPECT_GT(hits, 1000);

  // A crate dropped onto a shared sphere lands and rests on it the same way in both.
  together.Frames(60);
  alone.Frames(60);
  EXPECT_EQ(together.Position(crateA), alone.Position(crateB));
}

/// Every triangle's three corners as Bullet reads them from a collider's triangle source.
std::vector<glm::vec3> TriangleCorners(btStridingMeshInterface& triangles) {
  struct Collect : btInternalTriangleIndexCallback {
    std::vector<glm::vec3> corners;
    void internalProcessTriangleIndex(btVector3* triangle, int, int) override {
      for (int k = 0; k < 3; ++k) corners.push_back(ToGlm(triangle[k]));
    }
  } collect;
  const btVector3 big(1e30f, 1e30f, 1e30f);
  triangles.InternalProcessAllTriangles(&collect, -big, big);
  return collect.corners;
}

TEST_F(PhysicsSharedCollidersTest, ColliderOverTheRenderMeshEqualsTheCopiedOne) {
  // The sphere's pole triangles have no area and are left out; a mesh with a degenerate triangle
  // in the middle keeps the rest in order.
  std::shared_ptr<Mesh> box = Mesh::MakeBox({1, 0.5f, 2}, 1.0f);
  std::vector<uint32_t> withDegenerate = box->Indices();
  withDegenerate.insert(withDegenerate.begin() + 6, {0, 0, 1});
  const std::shared_ptr<Mesh> cases[] = {Mesh::MakeSphere(1.0f, 12, 8), box,
                                         std::make_shared<Mesh>(box->Vertices(), withDegenerate)};
  for (const std::shared_ptr<Mesh>& mesh : cases) {
    std::vector<glm::vec3> points;
    for (const Vertex& v : mesh->Vertices()) points.push_back(v.position);
    const ShapeResult copied = ColliderFromPoints(points, mesh->Indices(), false, BodyShape::Mesh);
    const ShapeResult viewed = ColliderFromMesh(mesh);
    ASSERT_TRUE(copied.shape && viewed.shape);
    const ColliderShape& a = *copied.shape;
    const ColliderShape& b = *viewed.shape;
    EXPECT_FALSE(b.mesh);
    ASSERT_TRUE(b.view);
    EXPECT_EQ(TriangleCorners(*a.mesh), TriangleCorners(*b.view));
    EXPECT_EQ(a.boundsMin, b.boundsMin);
    EXPECT_EQ(a.boundsMax, b.boundsMax);
    EXPECT_EQ(a.innerRadius, b.innerRadius);
    // The same tree, node for node, and the same edge information.
    const QuantizedNodeArray& nodesA = a.meshShape->getOptimizedBvh()->getQuantizedNodeArray();
    const QuantizedNodeArray& nodesB = b.meshShape->getOptimizedBvh()->getQuantizedNodeArray();
    ASSERT_EQ(nodesA.size(), nodesB.size());
    for (int i = 0; i < nodesA.size(); ++i) {
      EXPECT_EQ(std::memcmp(&nodesA[i], &nodesB[i], sizeof(btQuantizedBvhNode)), 0) << i;
    }
    ASSERT_EQ(a.edgeInfo->size(), b.edgeInfo->size());
    for (int i = 0; i < a.edgeInfo->size(); ++i) {
      const btTriangleInfo* infoB = b.edgeInfo->find(a.edgeInfo->getKeyAtIndex(i));
      ASSERT_NE(infoB, nullptr);
      const btTriangleInfo& infoA = *a.edgeInfo->getAtIndex(i);
      EXPECT_EQ(infoA.m_edgeV0V1Angle, infoB->m_edgeV0V1Angle);
      EXPECT_EQ(infoA.m_edgeV1V2Angle, infoB->m_edgeV1V2Angle);
      EXPECT_EQ(infoA.m_edgeV2V0Angle, infoB->m_edgeV2V0Angle);
      EXPECT_EQ(infoA.m_flags, infoB->m_flags);
    }
  }
  // What only the copy can report is left to it.
  std::vector<Vertex> bad = box->Vertices();
  bad[3].position.x = std::nanf("");
  EXPECT_FALSE(ColliderFromMesh(std::make_shared<Mesh>(bad, box->Indices())).shape);
  std::vector<uint32_t> outOfRange = box->Indices();
  outOfRange.back() = 999;
  EXPECT_FALSE(ColliderFromMesh(std::make_shared<Mesh>(box->Vertices(), outOfRange)).shape);
  EXPECT_FALSE(ColliderFromMesh(std::make_shared<Mesh>(box->Vertices(), std::vector<uint32_t>{0, 0, 1})).shape);
}

}  // namespace
}  // namespace qv
