/*
 * Checks the life of body ids: an id joins a slot index to a sequence number, so a released slot
 * can be handed out again while ids from its earlier use stay dead. Running out of slots gives
 * kInvalidBodyId, and ReleaseAll frees the slots without letting an old id come back.
 */
#include "sim/BodyId.h"

#include <gtest/gtest.h>

#include <set>

namespace qv {
namespace {

TEST(BodyIdTest, ReleasedIdsStayStaleWhenTheirSlotIsReused) {
  BodyIdAllocator ids;
  const BodyId a = ids.Allocate();
  const BodyId b = ids.Allocate();
  EXPECT_NE(a, b);
  EXPECT_TRUE(ids.IsLive(a));
  ids.Release(a);
  EXPECT_FALSE(ids.IsLive(a));
  const BodyId c = ids.Allocate();
  EXPECT_EQ(BodyIdAllocator::IndexOf(c), BodyIdAllocator::IndexOf(a));
  EXPECT_NE(c, a);
  EXPECT_FALSE(ids.IsLive(a));
  EXPECT_TRUE(ids.IsLive(c));
  ids.Release(a);  // stale: ignored
  EXPECT_TRUE(ids.IsLive(c));
  EXPECT_EQ(ids.LiveCount(), 2u);
  EXPECT_FALSE(ids.IsLive(kInvalidBodyId));
}

TEST(BodyIdTest, LimitAndRangeOfIds) {
  BodyIdAllocator ids;
  std::set<BodyId> seen;
  for (uint32_t i = 0; i < BodyIdAllocator::kMaxBodies; ++i) {
    const BodyId id = ids.Allocate();
    ASSERT_NE(id, kInvalidBodyId);
    ASSERT_LT(id, 0x80000000u);  // fits PhysicsBody's int body id
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), BodyIdAllocator::kMaxBodies);
  EXPECT_EQ(ids.Allocate(), kInvalidBodyId);
  ids.ReleaseAll();
  EXPECT_EQ(ids.LiveCount(), 0u);
  const BodyId again = ids.Allocate();
  EXPECT_NE(again, kInvalidBodyId);
  EXPECT_EQ(seen.count(again), 0u);
}

TEST(BodyIdTest, SlotIsRetiredInsteadOfRepeatingAnId) {
  BodyIdAllocator ids;
  BodyId id = ids.Allocate();
  const BodyId first = id;
  // One slot is released and taken again each round. To stand at kMaxSequence after kMaxSequence
  // rounds, the sequence starts at 0 and grows by one per reuse; after one more release the slot
  // may not come back.
  for (uint32_t i = 0; i < BodyIdAllocator::kMaxSequence; ++i) {
    ids.Release(id);
    id = ids.Allocate();
  }
  EXPECT_EQ(BodyIdAllocator::SequenceOf(id), BodyIdAllocator::kMaxSequence);
  ids.Release(id);
  const BodyId next = ids.Allocate();
  EXPECT_NE(BodyIdAllocator::IndexOf(next), BodyIdAllocator::IndexOf(first));
}

}  // namespace
}  // namespace qv
