/*
 * Builds collision shapes from point lists with ColliderFromPoints and inspects the Bullet objects
 * that come out. The result holds either a shape or an error text, so the tests check the shape
 * before they look at its root. The static casts to Bullet classes rely on the shape type, which
 * most tests assert first. Recentre then shifts the geometry so that a chosen point becomes the
 * body origin, which can change the root from a compound to the plain shape.
 */
#include "sim/ColliderShape.h"

#include <btBulletCollisionCommon.h>
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "sim/BulletMath.h"

namespace qv {
namespace {

std::vector<glm::vec3> BoxPoints(glm::vec3 lo, glm::vec3 hi) {
  std::vector<glm::vec3> points;
  // The three low bits of i choose lo or hi for x, y and z, so the eight values give the eight
  // corners: i = 5 (binary 101) is hi.x, lo.y, hi.z.
  for (int i = 0; i < 8; ++i) {
    points.push_back({i & 1 ? hi.x : lo.x, i & 2 ? hi.y : lo.y, i & 4 ? hi.z : lo.z});
  }
  return points;
}

/// The outer bounds of the root shape, margins included.
void RootAabb(const ColliderShape& collider, glm::vec3& lo, glm::vec3& hi) {
  btVector3 a, b;
  collider.root->getAabb(btTransform::getIdentity(), a, b);
  lo = ToGlm(a);
  hi = ToGlm(b);
}

TEST(ColliderShapeTest, ShapesWithoutPointsAreUnitSized) {
  struct Case {
    BodyShape kind;
    int shapeType;
  } cases[] = {{BodyShape::Mesh, BOX_SHAPE_PROXYTYPE},
               {BodyShape::Convex, BOX_SHAPE_PROXYTYPE},
               {BodyShape::Box, BOX_SHAPE_PROXYTYPE},
               {BodyShape::Sphere, SPHERE_SHAPE_PROXYTYPE},
               {BodyShape::Capsule, CAPSULE_SHAPE_PROXYTYPE}};
  for (const Case& c : cases) {
    ShapeResult result = ColliderFromPoints({}, {}, false, c.kind);
    ASSERT_TRUE(result.shape) << static_cast<int>(c.kind) << ": " << result.error;
    EXPECT_EQ(result.shape->root->getShapeType(), c.shapeType) << static_cast<int>(c.kind);
  }
  ShapeResult box = ColliderFromPoints({}, {}, false, BodyShape::Box);
  EXPECT_NEAR(static_cast<btBoxShape*>(box.shape->root)->getHalfExtentsWithMargin().x(), 0.5f, 1e-5f);
  ShapeResult sphere = ColliderFromPoints({}, {}, false, BodyShape::Sphere);
  EXPECT_NEAR(static_cast<btSphereShape*>(sphere.shape->root)->getRadius(), 0.5f, 1e-5f);
  ShapeResult capsule = ColliderFromPoints({}, {}, false, BodyShape::Capsule);
  auto* capsuleShape = static_cast<btCapsuleShape*>(capsule.shape->root);
  EXPECT_NEAR(capsuleShape->getRadius(), 0.5f, 1e-5f);
  // In a unit cube the two round ends of radius 0.5 use up the whole height of 1, so nothing is
  // left for the cylinder between them. Its half height is a small 0.01 instead of 0.
  EXPECT_NEAR(capsuleShape->getHalfHeight(), 0.01f, 1e-5f);
  EXPECT_EQ(capsuleShape->getUpAxis(), 1);
}

TEST(ColliderShapeTest, OffCentreBoxIsACompoundChildAtItsCentre) {
  const auto points = BoxPoints({2.0f, -1.0f, -0.5f}, {4.0f, 1.0f, 0.5f});
  ShapeResult result = ColliderFromPoints(points, {}, false, BodyShape::Box);
  ASSERT_TRUE(result.shape);
  ASSERT_TRUE(result.shape->root->isCompound());
  auto* compound = static_cast<btCompoundShape*>(result.shape->root);
  ASSERT_EQ(compound->getNumChildShapes(), 1);
  // The x range 2 to 4 has its middle at 3, and y and z are centred on 0. Bullet boxes are
  // symmetric about their own origin, so the offset has to live in a compound's child transform.
  EXPECT_NEAR(compound->getChildTransform(0).getOrigin().x(), 3.0f, 1e-6f);
  EXPECT_EQ(result.shape->centreOfMass, glm::vec3(3.0f, 0.0f, 0.0f));
  // Box edges keep their rounding inside the outer size.
  glm::vec3 lo, hi;
  RootAabb(*result.shape, lo, hi);
  EXPECT_NEAR(lo.x, 2.0f, 1e-4f);
  EXPECT_NEAR(hi.y, 1.0f, 1e-4f);
  EXPECT_NEAR(compound->getChildShape(0)->getMargin(), 0.05f, 1e-6f);

  // A dynamic body turns about the box centre: recentred, the box itself is the root again, a
  // convex shape that Bullet can sweep.
  result.shape->Recentre(result.shape->centreOfMass);
  ASSERT_EQ(result.shape->root->getShapeType(), BOX_SHAPE_PROXYTYPE);
  EXPECT_EQ(result.shape->centreOfMass, glm::vec3(0.0f));
  RootAabb(*result.shape, lo, hi);
  EXPECT_NEAR(lo.x, -1.0f, 1e-4f);
  EXPECT_NEAR(hi.x, 1.0f, 1e-4f);

  // Recentred elsewhere (a car's lowered centre of mass), it stays a child off the origin.
  ShapeResult car = ColliderFromPoints(points, {}, false, BodyShape::Box);
  // The box centre is at y = 0 and the new origin at y = -0.7, so the child ends up at 0 - (-0.7)
  // = 0.7. Only x and z come out at zero, and the compound has to stay.
  car.shape->Recentre({3.0f, -0.7f, 0.0f});
  ASSERT_TRUE(car.shape->root->isCompound());
  EXPECT_NEAR(static_cast<btCompoundShape*>(car.shape->root)->getChildTransform(0).getOrigin().y(), 0.7f, 1e-6f);
}

TEST(ColliderShapeTest, ZeroSizeBoxGetsTheSmallestExtent) {
  const auto points = BoxPoints(glm::vec3(0.0f), glm::vec3(0.0f));
  ShapeResult result = ColliderFromPoints(points, {}, false, BodyShape::Box);
  ASSERT_TRUE(result.shape);
  auto* box = static_cast<btBoxShape*>(result.shape->root);
  // All eight points coincide, so the half extent is raised from 0 to 0.01. The margin must shrink
  // with it: the usual 0.05 would exceed the box, while 0.005 leaves a core of 0.005.
  EXPECT_NEAR(box->getHalfExtentsWithMargin().x(), 0.01f, 1e-6f);
  EXPECT_NEAR(box->getMargin(), 0.005f, 1e-6f);
  EXPECT_GT(box->getHalfExtentsWithoutMargin().x(), 0.0f);
}

TEST(ColliderShapeTest, ConvexHullKeepsItsOuterSizeAndFindsItsCentroid) {
  const auto points = BoxPoints({0.0f, 0.0f, 0.0f}, {2.0f, 2.0f, 2.0f});
  ShapeResult result = ColliderFromPoints(points, {}, false, BodyShape::Convex);
  ASSERT_TRUE(result.shape);
  EXPECT_EQ(result.shape->root->getShapeType(), CONVEX_HULL_SHAPE_PROXYTYPE);
  EXPECT_NEAR(result.shape->root->getMargin(), 0.05f, 1e-4f);
  const btConvexShape* hull = static_cast<const btConvexShape*>(result.shape->root);
  // The supporting vertex includes the margin. A hull made from the raw points would reach 2.05
  // here, so getting 2.0 shows that the points were pulled in by the margin first.
  EXPECT_NEAR(hull->localGetSupportingVertex(btVector3(1, 0, 0)).x(), 2.0f, 1e-3f);
  EXPECT_NEAR(hull->localGetSupportingVertex(btVector3(-1, 0, 0)).x(), 0.0f, 1e-3f);
  EXPECT_NEAR(result.shape->centreOfMass.x, 1.0f, 1e-4f);
  EXPECT_NEAR(result.shape->centreOfMass.y, 1.0f, 1e-4f);

  // Recentred on its centroid, the hull moves its points and stays the (sweepable) root.
  result.shape->Recentre(result.shape->centreOfMass);
  ASSERT_EQ(result.shape->root->getShapeType(), CONVEX_HULL_SHAPE_PROXYTYPE);
  // The pointer was taken before Recentre, so this also relies on the hull object being changed in
  // place and not replaced.
  EXPECT_NEAR(hull->localGetSupportingVertex(btVector3(1, 0, 0)).x(), 1.0f, 1e-3f);
  EXPECT_NEAR(hull->localGetSupportingVertex(btVector3(0, -1, 0)).y(), -1.0f, 1e-3f);
  glm::vec3 lo, hi;
  RootAabb(*result.shape, lo, hi);
  EXPECT_NEAR(lo.z + hi.z, 0.0f, 1e-3f);
}

TEST(ColliderShapeTest, DegenerateHullFallsBackToABoxOnTheBodyOrigin) {
  // Four points in the plane y = 3: no volume.
  const std::vector<glm::vec3> flat = {{1, 3, 1}, {3, 3, 1}, {1, 3, 2}, {3, 3, 2}};
  const std::vector<glm::vec3> tooFew = {{1, 3, 1}, {3, 3, 1}};
  for (const auto& points : {flat, tooFew}) {
    ShapeResult result = ColliderFromPoints(points, {}, false, BodyShape::Convex);
    ASSERT_TRUE(result.shape);
    ASSERT_EQ(result.shape->root->getShapeType(), BOX_SHAPE_PROXYTYPE);
    auto* box = static_cast<btBoxShape*>(result.shape->root);
    EXPECT_EQ(box->getMargin(), 0.0f);
    // Both point sets span x from 1 to 3, half of which is 1, and have no thickness in y, which
    // becomes the least half extent of 0.01.
    EXPECT_NEAR(box->getHalfExtentsWithMargin().x(), 1.0f, 1e-6f);
    EXPECT_NEAR(box->getHalfExtentsWithMargin().y(), 0.01f, 1e-6f);
    EXPECT_EQ(result.shape->centreOfMass, glm::vec3(0.0f));  // not the points' centre
  }
}

TEST(ColliderShapeTest, MeshWindingFollowsTheScaleSign) {
  const std::vector<glm::vec3> points = {{0, 0, 0}, {1, 0, 0}, {0, 0, 1}, {5, 5, 5}};
  const std::vector<uint32_t> indices = {0, 2, 1, 3};  // a trailing incomplete triangle is ignored
  for (bool mirrored : {false, true}) {
    ShapeResult result = ColliderFromPoints(points, indices, mirrored, BodyShape::Mesh);
    ASSERT_TRUE(result.shape) << result.error;
    EXPECT_TRUE(result.shape->isMesh);
    EXPECT_EQ(result.shape->root->getShapeType(), TRIANGLE_MESH_SHAPE_PROXYTYPE);
    ASSERT_EQ(result.shape->mesh->getNumTriangles(), 1);
    const unsigned char* vertexBase;
    const unsigned char* indexBase;
    int vertexCount, indexStride, faceCount, vertexStride;
    PHY_ScalarType vertexType, indexType;
    result.shape->mesh->getLockedReadOnlyVertexIndexBase(&vertexBase, vertexCount, vertexType, vertexStride, &indexBase,
                                                         indexStride, faceCount, indexType);
    // The reads below assume 32-bit indices and tightly packed float triples; the strides that
    // Bullet reports are not used. Storing vertices as btVector3 (four floats) would make them
    // pick the wrong values.
    const auto* triangle = reinterpret_cast<const unsigned*>(indexBase);
    const auto* vertex = reinterpret_cast<const float*>(vertexBase);
    auto at = [&](int i) {
      return glm::vec3(vertex[3 * triangle[i]], vertex[3 * triangle[i] + 1], vertex[3 * triangle[i] + 2]);
    };
    // With the stored order 0, 2, 1 the edges are (0, 0, 1) and (1, 0, 0), whose cross product is
    // (0, 1, 0). Swapping two corners for a mirrored scale turns it into (0, -1, 0).
    const glm::vec3 normal = glm::cross(at(1) - at(0), at(2) - at(0));
    // (0, 2, 1) winds counter-clockwise seen from above: its normal points up unless mirrored.
    EXPECT_GT(mirrored ? -normal.y : normal.y, 0.0f) << mirrored;
    result.shape->mesh->unLockReadOnlyVertexBase(0);
  }
}

TEST(ColliderShapeTest, BadGeometryIsRefusedWithAReason) {
  const std::vector<glm::vec3> nan = {{0, 0, 0}, {1, 0, 0}, {0, 0, std::nanf("")}};
  const std::vector<uint32_t> triangle = {0, 1, 2};
  for (BodyShape kind : {BodyShape::Mesh, BodyShape::Convex, BodyShape::Box}) {
    ShapeResult result = ColliderFromPoints(nan, triangle, false, kind);
    EXPECT_FALSE(result.shape) << static_cast<int>(kind);
    EXPECT_FALSE(result.error.empty()) << static_cast<int>(kind);
  }
  // The indices are in range, but three points on a line span no area, so the one triangle is
  // dropped and none remains.
  const std::vector<glm::vec3> line = {{0, 0, 0}, {1, 0, 0}, {2, 0, 0}};
  EXPECT_EQ(ColliderFromPoints(line, triangle, false, BodyShape::Mesh).error, "the mesh has no triangles");
  const std::vector<uint32_t> outOfRange = {0, 1, 7};
  EXPECT_EQ(ColliderFromPoints(line, outOfRange, false, BodyShape::Mesh).error, "triangle index out of range");
}

}  // namespace
}  // namespace qv
