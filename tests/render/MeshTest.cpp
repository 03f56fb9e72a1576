// The pool's arenas in CPU mode (first fit, coalescing, growth) and meshes without GL objects.
#include <gtest/gtest.h>

#include <map>

#include "render/core/Mesh.h"
#include "render/MeshPool.h"

namespace qv {
namespace {

using Ranges = std::map<uint64_t, uint64_t>;

// Grow starts from an arena with no capacity and no free ranges, so the result has one free range,
// 0 to capacity, and nothing in use.
MeshPool::Arena ArenaOf(uint64_t capacity) {
  MeshPool::Arena arena{0, 4, 0, {}};
  arena.Grow(capacity);
  return arena;
}

// The order of the frees picks the merge: b lies between two used ranges and stays alone, a then
// joins the free range after it, and c closes the gap between the free ranges on both its sides.
TEST(MeshPoolArena, FreedNeighboursCoalesceOnBothSides) {
  MeshPool::Arena arena = ArenaOf(100);
  bool grew = false;
  const uint64_t a = arena.Alloc(10, grew);
  const uint64_t b = arena.Alloc(20, grew);
  const uint64_t c = arena.Alloc(30, grew);
  EXPECT_EQ(std::vector<uint64_t>({a, b, c}), std::vector<uint64_t>({0, 10, 30}));
  // Entries map a range's start to its length, so {60, 40} is slots 60 to 100.
  EXPECT_EQ(arena.freeRanges, (Ranges{{60, 40}}));
  arena.Free(b, 20);
  EXPECT_EQ(arena.freeRanges, (Ranges{{10, 20}, {60, 40}}));
  arena.Free(a, 10);
  EXPECT_EQ(arena.freeRanges, (Ranges{{0, 30}, {60, 40}}));
  arena.Free(c, 30);
  EXPECT_EQ(arena.freeRanges, (Ranges{{0, 100}}));
  EXPECT_FALSE(grew);
}

TEST(MeshPoolArena, AllocationIsFirstFitByLowestStart) {
  MeshPool::Arena arena = ArenaOf(100);
  bool grew = false;
  // Five times 20 uses up all 100 slots, so later requests can only be met from the ranges freed
  // below.
  for (int i = 0; i < 5; ++i) arena.Alloc(20, grew);
  arena.Free(60, 20);  // a range of 20 at 60
  arena.Free(0, 10);   // a range of 10 at 0: too small for 15
  arena.Free(20, 20);  // a range of 20 at 20
  // The hole at 0 is too small, and 20 comes before 60 though both fit. Taking 15 of its 20 leaves
  // {35, 5}.
  EXPECT_EQ(arena.Alloc(15, grew), 20u);
  EXPECT_EQ(arena.freeRanges, (Ranges{{0, 10}, {35, 5}, {60, 20}}));
  // The hole at 35 would fit exactly, but the lower start wins.
  EXPECT_EQ(arena.Alloc(5, grew), 0u);
  EXPECT_FALSE(grew);
}

TEST(MeshPoolArena, GrowthDoublesOrFitsTheRequestAndMergesWithTheFreeTail) {
  struct Case {
    uint64_t used, request, capacity, start;
  };
  const Case cases[] = {
      {90, 20, 200, 90},    // doubling is enough; the free tail 90..100 joins the new slots
      {100, 20, 200, 100},  // full arena: doubles
      {10, 500, 600, 10},   // bigger than twice the arena: capacity + request
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "used " << c.used << " request " << c.request);
    MeshPool::Arena arena = ArenaOf(100);
    bool grew = false;
    // This first request fits in 100, so only the second one can set grew.
    arena.Alloc(c.used, grew);
    EXPECT_EQ(arena.Alloc(c.request, grew), c.start);
    EXPECT_TRUE(grew);
    EXPECT_EQ(arena.capacity, c.capacity);
    // One range is left behind the request: {110, 90}, {120, 80} and {510, 90} for the three
    // cases.
    EXPECT_EQ(arena.freeRanges, (Ranges{{c.start + c.request, c.capacity - c.start - c.request}}));
  }
}

TEST(MeshPoolArena, EmptyRequestsTakeNothingAndNeverGrow) {
  MeshPool::Arena arena = ArenaOf(10);
  bool grew = false;
  // With the arena full, a request for even one slot would have to grow it.
  arena.Alloc(10, grew);
  EXPECT_EQ(arena.Alloc(0, grew), 0u);
  // Freeing nothing must not leave a zero-length entry in the map.
  arena.Free(5, 0);
  EXPECT_FALSE(grew);
  EXPECT_EQ(arena.capacity, 10u);
  EXPECT_TRUE(arena.freeRanges.empty());

  MeshPool::Arena fresh{0, 88, 0, {}};
  EXPECT_EQ(fresh.Alloc(0, grew), 0u) << "an empty arena must not loop growing by nothing";
}

TEST(MeshPoolArena, ReserveGrowsOnceForEverythingThatFollows) {
  MeshPool::Arena arena = ArenaOf(100);
  bool grew = false;
  arena.Alloc(90, grew);
  // The free tail of 10 counts: one growth by 990.
  EXPECT_TRUE(arena.Reserve(1000));
  // Reserve adds just the missing slots, 1000 - 10 = 990.
  EXPECT_EQ(arena.capacity, 1090u);
  EXPECT_EQ(arena.freeRanges, (Ranges{{90, 1000}}));
  // Ten times 100 uses 90 to 1090 exactly, so a reservation one slot short would set grew.
  for (int i = 0; i < 10; ++i) arena.Alloc(100, grew);
  EXPECT_FALSE(grew);
  EXPECT_FALSE(arena.Reserve(0));
  arena.Free(0, 90);
  EXPECT_FALSE(arena.Reserve(0));
  // A hole at the start does not count: reserved room is at the end.
  EXPECT_TRUE(arena.Reserve(50));
  // The tail is full, so all 50 are added: 1090 + 50, without the doubling that Alloc does.
  EXPECT_EQ(arena.capacity, 1140u);
}

Vertex At(float x, float y, float z) {
  Vertex v;
  v.position = {x, y, z};
  return v;
}

TEST(MeshWithoutGl, KeepsEverythingOnTheCpu) {
  Mesh mesh({At(1, -2, 3), At(-4, 5, 0.5f), At(0, 0, -6)}, {0, 1, 2});
  // Each axis is taken by itself: here x comes from the second vertex, y from the first and z from
  // the third.
  EXPECT_EQ(mesh.BoundsMin(), glm::vec3(-4, -2, -6));
  EXPECT_EQ(mesh.BoundsMax(), glm::vec3(1, 5, 3));
  EXPECT_EQ(mesh.VertexOffset(), 0u);
  EXPECT_EQ(mesh.IndexOffset(), 0u);

  // Target 0 names every position and the first normal; target 1 only the first position.
  mesh.SetMorphTargets({{{1, 0, 0}, {2, 0, 0}, {3, 0, 0}}, {{0, 9, 0}}}, {{{0, 0, 1}}});
  EXPECT_EQ(mesh.MorphTargetCount(), 2);
  EXPECT_EQ(mesh.MorphBuffer(), 0u);
  // Deltas lie target by target, then vertex by vertex, position before normal, at (target * 3 +
  // vertex) * 2. Target 1 therefore starts at 6, and whatever the inputs leave out is zero.
  const std::vector<glm::vec4> expected = {
      {1, 0, 0, 0}, {0, 0, 1, 0}, {2, 0, 0, 0}, {0, 0, 0, 0}, {3, 0, 0, 0}, {0, 0, 0, 0},
      {0, 9, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0},
  };
  EXPECT_EQ(mesh.MorphDeltas(), expected);

  Cluster cluster{};
  cluster.indexCount = 3;
  mesh.SetClusters({cluster}, {2, 1, 0});
  EXPECT_EQ(mesh.Clusters().size(), 1u);
  EXPECT_EQ(mesh.ClusterIndices(), (std::vector<uint32_t>{2, 1, 0}));
  EXPECT_EQ(mesh.ClusterIndexOffset(), 0u);
}

TEST(MeshWithoutGl, AnEmptyMeshHasTheEmptyBox) {
  Mesh mesh({}, {});
  // The box is inside out, minimum above maximum, which marks it as holding no point.
  EXPECT_EQ(mesh.BoundsMin(), glm::vec3(1e30f));
  EXPECT_EQ(mesh.BoundsMax(), glm::vec3(-1e30f));
}

TEST(VertexFormat, FieldsSitAtTheirGpuOffsets) {
  // Each offset is the sum of the field sizes before it, such as 12 + 12 + 8 + 16 = 48 for joints.
  // Inserting or resizing a field moves all that follow, and readers that go by byte offset would
  // then get the wrong data.
  EXPECT_EQ(offsetof(Vertex, normal), 12u);
  EXPECT_EQ(offsetof(Vertex, uv), 24u);
  EXPECT_EQ(offsetof(Vertex, tangent), 32u);
  EXPECT_EQ(offsetof(Vertex, joints), 48u);
  EXPECT_EQ(offsetof(Vertex, weights), 64u);
  EXPECT_EQ(offsetof(Vertex, lightmapUv), 80u);
  EXPECT_EQ(offsetof(Cluster, firstIndex), 80u);
}

}  // namespace
}  // namespace qv
