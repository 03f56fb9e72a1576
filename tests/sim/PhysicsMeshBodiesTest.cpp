// Bodies whose colliders come from render meshes.
#include <gtest/gtest.h>

#include "tests/sim/PhysicsTestScene.h"
#include "render/GlObjects.h"
#include "render/core/Mesh.h"
#include "tests/support/GridPlane.h"

namespace qv {
namespace {

using test::PhysicsTestScene;

class PhysicsMeshBodiesTest : public ::testing::Test {
 protected:
  void SetUp() override { SetGlObjectsEnabled(false); }

  /// A body drawn with a box mesh of half extents h centred at `centre` (object space).
  Entity AddMeshBody(const char* name, BodyType type, BodyShape shape, const glm::vec3& position, const glm::vec3& h,
                     const glm::vec3& centre = glm::vec3(0.0f), const glm::vec3& scale = glm::vec3(1.0f)) {
    std::shared_ptr<Mesh> box = Mesh::MakeBox(h, 1.0f);
    std::vector<Vertex> vertices = box->Vertices();
    for (Vertex& v : vertices) v.position += centre;
    const Entity entity = t.scene.CreateEntity(name, Transform{position, glm::quat(1, 0, 0, 0), scale});
    MeshRenderer& renderer = t.scene.registry.Emplace<MeshRenderer>(entity);
    renderer.parts.push_back({std::make_shared<Mesh>(std::move(vertices), box->Indices()), nullptr});
    PhysicsBody& body = t.scene.registry.Emplace<PhysicsBody>(entity);
    body.type = type;
    body.shape = shape;
    return entity;
  }
  const BodySlot& Slot(Entity entity) { return *t.world.ImplForTests().Slot(t.world.FindBody(entity)->bodyId); }

  PhysicsTestScene t;
};

TEST_F(PhysicsMeshBodiesTest, MeshCollidersOnlyForBodiesThatImpulsesDoNotMove) {
  const Entity floor = AddMeshBody("Floor", BodyType::Static, BodyShape::Mesh, {0, -0.5f, 0}, {20, 0.5f, 20});
  const Entity crate = AddMeshBody("Crate", BodyType::Dynamic, BodyShape::Mesh, {0, 2, 0}, glm::vec3(0.5f));
  const Entity zone = AddMeshBody("Zone", BodyType::Trigger, BodyShape::Mesh, {5, 0, 0}, glm::vec3(1));
  const Entity box = t.AddBox("Box", BodyType::Dynamic, {-3, 2, 0});
  t.Build();
  EXPECT_EQ(Slot(floor).collider->root->getShapeType(), TRIANGLE_MESH_SHAPE_PROXYTYPE);
  EXPECT_TRUE(t.Body(floor)->getCollisionFlags() & btCollisionObject::CF_CUSTOM_MATERIAL_CALLBACK);
  EXPECT_EQ(Slot(crate).collider->root->getShapeType(), CONVEX_HULL_SHAPE_PROXYTYPE);
  EXPECT_EQ(Slot(zone).collider->root->getShapeType(), CONVEX_HULL_SHAPE_PROXYTYPE);
  // Dropped flat, a hull crate and a box crate settle on the triangle floor about where they
  // fell (landing on one huge triangle, a box may slide a few centimetres), and stay there.
  t.Frames(180);
  const glm::vec3 crateRest = t.Position(crate), boxRest = t.Position(box);
  EXPECT_NEAR(crateRest.y, 0.5f, 0.03f);
  EXPECT_NEAR(glm::length(crateRest - glm::vec3(0, 0.5f, 0)), 0.0f, 0.1f);
  EXPECT_NEAR(glm::length(boxRest - glm::vec3(-3, 0.5f, 0)), 0.0f, 0.1f);
  t.Frames(120);
  EXPECT_NEAR(glm::length(t.Position(crate) - crateRest), 0.0f, 1e-3f);
  EXPECT_NEAR(glm::length(t.Position(box) - boxRest), 0.0f, 1e-3f);
}

TEST_F(PhysicsMeshBodiesTest, OffCentreMeshGetsAnOffsetBoxAndTurnsAboutItsCentre) {
  // Vertices span x in [2, 4]: the box sits 3 m along X from the entity.
  const Entity crate = AddMeshBody("Crate", BodyType::Dynamic, BodyShape::Box, {0, 10, 0}, {1, 0.5f, 0.5f}, {3, 0, 0});
  t.Build();
  EXPECT_EQ(Slot(crate).centreOfMass, glm::vec3(3, 0, 0));
  EXPECT_NEAR(t.Body(crate)->getWorldTransform().getOrigin().x(), 3.0f, 1e-5f);
  t.Frames(1, 0.0f);
  EXPECT_NEAR(t.Position(crate).x, 0.0f, 1e-5f);
}

TEST_F(PhysicsMeshBodiesTest, BreakablePieceIsSmallerAndSweptLikeOtherDynamicBodies) {
  const Entity piece = AddMeshBody("Piece", BodyType::Dynamic, BodyShape::Box, {0, 10, 0}, glm::vec3(1));
  t.scene.registry.Get<PhysicsBody>(piece).breakablePiece = true;
  const Entity crate = AddMeshBody("Crate", BodyType::Dynamic, BodyShape::Box, {5, 10, 0}, glm::vec3(1));
  const Entity wall = AddMeshBody("Wall", BodyType::Static, BodyShape::Box, {9, 10, 0}, glm::vec3(1));
  t.Build();
  btVector3 lo, hi;
  t.Body(piece)->getCollisionShape()->getAabb(btTransform::getIdentity(), lo, hi);
  EXPECT_NEAR(hi.x(), 0.9f, 1e-4f);
  // A body is swept only in a step that moves it further than half its thinnest extent, so a
  // large slow body never pays for it.
  EXPECT_NEAR(t.Body(piece)->getCcdMotionThreshold(), 0.9f, 1e-4f);
  EXPECT_NEAR(t.Body(crate)->getCcdMotionThreshold(), 1.0f, 1e-4f);
  EXPECT_EQ(t.Body(wall)->getCcdMotionThreshold(), 0.0f);
}

// Small pieces of a breakable, a small crate and a ball, thrown hard at a floor made of
// triangles from heights that put them at every phase of a step when they reach it: none may
// pass through it.
TEST_F(PhysicsMeshBodiesTest, SmallFastBodiesStayAboveATriangleFloor) {
  // A 40 m floor plane of 2 m squares.
  const Entity floor = t.scene.CreateEntity("Floor");
  t.scene.registry.Emplace<MeshRenderer>(floor).parts.push_back({test::GridPlane(40.0f, 20), nullptr});
  t.scene.registry.Emplace<PhysicsBody>(floor, PhysicsBody{BodyType::Static, BodyShape::Mesh});

  struct Thrown {
    Entity entity;
    glm::vec3 velocity;
  };
  std::vector<Thrown> thrown;
  const glm::vec3 directions[] = {{0, -1, 0}, {0.5f, -0.866f, 0}, {-0.3f, -0.9f, 0.3f}, {0, -0.7f, -0.714f}};
  for (int i = 0; i < 24; ++i) {
    const glm::vec3 at(-15.0f + 1.3f * i, 3.0f + 0.037f * i, 0.0f);
    const glm::vec3 velocity = 25.0f * glm::normalize(directions[i % 4]);
    Entity body;
    switch (i % 3) {
      case 0: {  // a 0.27 m piece of a breakable
        body = AddMeshBody("Piece", BodyType::Dynamic, BodyShape::Convex, at, glm::vec3(0.135f));
        t.scene.registry.Get<PhysicsBody>(body).breakablePiece = true;
        break;
      }
      case 1: body = AddMeshBody("Crate", BodyType::Dynamic, BodyShape::Box, at, glm::vec3(0.135f)); break;
      default: body = AddMeshBody("Ball", BodyType::Dynamic, BodyShape::Sphere, at, glm::vec3(0.1f)); break;
    }
    t.scene.registry.Get<PhysicsBody>(body).mass = 0.3f;
    thrown.push_back({body, velocity});
  }
  t.Build();
  for (const Thrown& body : thrown) t.SetVelocity(body.entity, body.velocity);
  t.Frames(60);
  for (const Thrown& body : thrown) {
    EXPECT_GT(t.Position(body.entity).y, 0.0f) << NameOf(t.scene, body.entity) << " at x " << t.Position(body.entity).x;
  }
}

TEST_F(PhysicsMeshBodiesTest, MirroredMeshFloorStillHoldsACrate) {
  AddMeshBody("Floor", BodyType::Static, BodyShape::Mesh, {0, -0.5f, 0}, {20, 0.5f, 20}, glm::vec3(0.0f), {-1, 1, 1});
  const Entity crate = t.AddBox("Crate", BodyType::Dynamic, {0, 2, 0});
  t.Build();
  t.Frames(180);
  EXPECT_NEAR(t.Position(crate).y, 0.5f, 0.03f);
}

}  // namespace
}  // namespace qv
