/*
 * Checks which kinds of bodies may meet, first as coarse broad-phase layers, then as pairs of
 * object layers, and last through the filters that queries use. The pair table is tested twice,
 * once through the filter object and once through Bullet's group and mask bits, because both forms
 * have to give the same answer.
 */
#include "sim/PhysicsLayers.h"

#include <gtest/gtest.h>

namespace qv {
namespace {

TEST(PhysicsLayersTest, ObjectLayerAgainstBroadPhaseLayerTable) {
  const ObjectVsBPFilter filter;
  const bool expected[3][2] = {{false, true}, {true, true}, {false, false}};
  for (ObjectLayer layer = 0; layer < 3; ++layer) {
    for (BroadPhaseLayer bp = 0; bp < 2; ++bp) {
      EXPECT_EQ(filter.ShouldCollide(layer, bp), expected[layer][bp]) << "layer " << layer << " bp " << int(bp);
    }
  }
}

TEST(PhysicsLayersTest, ObjectLayerPairTableAndItsBulletGroupsAndMasks) {
  const ObjectPairFilter filter;
  // Symmetric, so the order of a pair does not matter. The last row and column are all false: that
  // layer meets nothing, not even itself.
  const bool expected[3][3] = {{false, true, false}, {true, true, false}, {false, false, false}};
  for (ObjectLayer a = 0; a < 3; ++a) {
    for (ObjectLayer b = 0; b < 3; ++b) {
      EXPECT_EQ(filter.ShouldCollide(a, b), expected[a][b]) << a << " vs " << b;
      // Bullet pairs two proxies when each one's group is in the other's mask.
      const bool bulletPairs = (CollisionGroupOf(a) & CollisionMaskOf(b)) && (CollisionGroupOf(b) & CollisionMaskOf(a));
      EXPECT_EQ(bulletPairs, expected[a][b]) << a << " vs " << b;
    }
  }
}

TEST(PhysicsLayersTest, BroadPhaseLayersOfObjectLayers) {
  const BPLayerInterface layers;
  EXPECT_EQ(layers.GetNumBroadPhaseLayers(), 2u);
  EXPECT_EQ(layers.GetBroadPhaseLayer(kLayerNonMoving), kBroadPhaseStatic);
  EXPECT_EQ(layers.GetBroadPhaseLayer(kLayerMoving), kBroadPhaseMoving);
  EXPECT_EQ(layers.GetBroadPhaseLayer(kLayerNoCollision), kBroadPhaseMoving);
  EXPECT_STREQ(layers.GetBroadPhaseLayerName(kBroadPhaseStatic), "Static");
  EXPECT_STREQ(layers.GetBroadPhaseLayerName(kBroadPhaseMoving), "Moving");
}

TEST(PhysicsLayersTest, QueryFilters) {
  SolidFilter solid;
  solid.ignoredA = 7;
  solid.ignoredB = 9;
  EXPECT_FALSE(solid.ShouldCollide(7));
  EXPECT_FALSE(solid.ShouldCollide(9));
  EXPECT_TRUE(solid.ShouldCollide(8));
  // The argument tells whether the body is a sensor: SolidFilter turns sensors down, while
  // SensorOnlyFilter below accepts nothing else.
  EXPECT_FALSE(solid.ShouldCollideLocked(true));
  EXPECT_TRUE(solid.ShouldCollideLocked(false));

  const SensorOnlyFilter sensors;
  EXPECT_TRUE(sensors.ShouldCollide(7));
  EXPECT_TRUE(sensors.ShouldCollideLocked(true));
  EXPECT_FALSE(sensors.ShouldCollideLocked(false));
}

}  // namespace
}  // namespace qv
