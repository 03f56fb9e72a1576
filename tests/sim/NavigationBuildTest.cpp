// Building the navigation mesh: what counts as walkable input and as a moving obstacle, the
// level-size limit, bad geometry, and the objects the tile cache calls back into.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <regex>
#include <vector>

#include "app/core/WorkerPool.h"
#include "tests/sim/NavigationTestScene.h"
#include "tests/support/CaptureStderr.h"

namespace qv {
namespace {

using test::CaptureStderr;
using test::NavigationTestScene;

TEST(LinearAllocatorTest, HandsOutAlignedSixteenByteStepsUntilFullAndRewinds) {
  LinearAllocator allocator;
  auto* first = static_cast<unsigned char*>(allocator.alloc(1));
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(first) % 32, 0u);
  EXPECT_EQ(first[0], 0) << "zero-filled";
  struct Case {
    std::size_t request;
    std::size_t topAfter;
  };
  for (const Case& c : {Case{0, 16}, Case{16, 32}, Case{17, 64}}) {
    allocator.alloc(c.request);
    EXPECT_EQ(allocator.Top(), c.topAfter) << c.request;
  }
  // Requests the room left cannot hold change nothing, including sizes whose rounding or
  // top + n would wrap.
  for (std::size_t request : {LinearAllocator::kCapacity, std::numeric_limits<std::size_t>::max(),
                              std::numeric_limits<std::size_t>::max() - 8}) {
    EXPECT_EQ(allocator.alloc(request), nullptr) << request;
    EXPECT_EQ(allocator.Top(), 64u);
  }
  EXPECT_NE(allocator.alloc(LinearAllocator::kCapacity - 64), nullptr) << "exactly the room left";
  EXPECT_EQ(allocator.alloc(1), nullptr);
  allocator.reset();
  EXPECT_EQ(allocator.alloc(8), first);
}

TEST(PassThroughCompressorTest, CopiesOnlyIntoARoomyEnoughDestination) {
  PassThroughCompressor compressor;
  const unsigned char source[4] = {1, 2, 3, 4};
  unsigned char destination[4] = {9, 9, 9, 9};
  int written = -1;
  EXPECT_EQ(compressor.maxCompressedSize(123), 123);
  EXPECT_TRUE(dtStatusFailed(compressor.compress(source, 4, destination, 3, &written)));
  EXPECT_TRUE(dtStatusFailed(compressor.decompress(source, 4, destination, 3, &written)));
  EXPECT_EQ(written, -1);
  EXPECT_EQ(destination[0], 9);
  EXPECT_TRUE(dtStatusSucceed(compressor.decompress(source, 4, destination, 4, &written)));
  EXPECT_EQ(written, 4);
  EXPECT_EQ(destination[3], 4);
}

TEST(NavigationProcessTest, FlagsFollowTheAreaAndItsClosedState) {
  Navigation navigation;
  Navigation::Impl& impl = navigation.ImplForTests();
  impl.closedAreas[5] = true;
  unsigned char areas[] = {63, 5, 6, 0};
  unsigned short flags[] = {7, 7, 7, 7};
  dtNavMeshCreateParams params{};
  params.polyCount = 4;
  impl.process(&params, areas, flags);
  EXPECT_EQ(flags[0], 1);
  EXPECT_EQ(flags[1], 3);
  EXPECT_EQ(flags[2], 1);
  EXPECT_EQ(flags[3], 7) << "unwalkable polygons keep their flags";
  EXPECT_TRUE(impl.meshDirty);
}

/// The summary line's numbers, or -1 when it is missing.
struct Summary {
  int polygons = -1, tiles = -1, layers = -1, triangles = -1, agents = -1, obstacles = -1;
};
Summary ReadSummary(const std::string& log) {
  static const std::regex line(
      R"(Navmesh: (\d+) polygons in (\d+) tiles \((\d+) layers\) from (\d+) triangles in \d+ ms, (\d+) agents, (\d+) moving obstacles)");
  std::smatch m;
  if (!std::regex_search(log, m, line)) return {};
  return {std::stoi(m[1]), std::stoi(m[2]), std::stoi(m[3]), std::stoi(m[4]), std::stoi(m[5]), std::stoi(m[6])};
}

TEST(NavigationBuildTest, FloorBuildsTilesQueryCrowdAndDebugLines) {
  NavigationTestScene t;
  t.AddFloor(20.0f);
  t.AddAgent("Guard", {0, 0, 0});
  CaptureStderr capture;
  ASSERT_TRUE(t.Build());
  const Summary summary = ReadSummary(capture.Text());
  // 20 m: 100 cells, three 48-cell tiles each way.
  EXPECT_EQ(summary.tiles, 9);
  EXPECT_EQ(summary.triangles, 12);
  EXPECT_EQ(summary.agents, 1);
  EXPECT_EQ(summary.obstacles, 0);
  EXPECT_EQ(summary.polygons, t.navigation.polygonCount);
  EXPECT_GE(summary.layers, 9);
  EXPECT_TRUE(t.navigation.HasNavmesh());
  ASSERT_FALSE(t.navigation.debugLines.empty());
  for (const NavDebugLine& line : t.navigation.debugLines) {
    // Polygon heights are whole cells (0.1 m) at or just above the floor; the lines sit 0.05 above.
    EXPECT_NEAR(std::fmod(line.from.y + 1.0f, 0.1f), 0.05f, 1e-3f);
    EXPECT_LT(line.from.y, 0.3f);
    EXPECT_FALSE(t.navigation.IsPolyClosed(line.polygon));
  }
  EXPECT_GE(t.scene.registry.Get<NavAgent>(t.scene.FindEntity("Guard")).crowdIndex, 0);

  // A second build starts from nothing; a scene without walkable input leaves nothing behind.
  t.scene.registry.Destroy(t.scene.FindEntity("Floor"));
  EXPECT_FALSE(t.Build());
  EXPECT_FALSE(t.navigation.HasNavmesh());
  EXPECT_EQ(t.navigation.polygonCount, 0);
  EXPECT_TRUE(t.navigation.debugLines.empty());
}

TEST(NavigationBuildTest, BodiesThatMayMoveAreNeverWalkableInput) {
  struct Case {
    const char* what;
    void (*mark)(NavigationTestScene&, Entity floor);
  };
  const Case cases[] = {
      {"template", [](NavigationTestScene& t, Entity f) { t.scene.registry.Emplace<Template>(f); }},
      {"agent", [](NavigationTestScene& t, Entity f) { t.scene.registry.Emplace<NavAgent>(f); }},
      {"script", [](NavigationTestScene& t, Entity f) { t.scene.registry.Emplace<Script>(f); }},
      {"scripted great-grandparent",
       [](NavigationTestScene& t, Entity f) {
         Entity child = f;
         for (int i = 0; i < 3; ++i) {
           const Entity up = t.scene.CreateEntity("Up");
           t.scene.registry.Emplace<Parent>(child, Parent{up});
           child = up;
         }
         t.scene.registry.Emplace<Script>(child);
       }},
      {"animated",
       [](NavigationTestScene& t, Entity f) {
         AnimationClip clip;
         clip.channels.push_back({});
         clip.channels.back().target = f;
         t.scene.clips.push_back(clip);
       }},
      {"navIgnore", [](NavigationTestScene& t, Entity f) { t.scene.registry.Get<PhysicsBody>(f).navIgnore = true; }},
      {"dynamic",
       [](NavigationTestScene& t, Entity f) { t.scene.registry.Get<PhysicsBody>(f).type = BodyType::Dynamic; }},
  };
  for (const Case& c : cases) {
    NavigationTestScene t;
    c.mark(t, t.AddFloor());
    CaptureStderr capture;
    EXPECT_FALSE(t.Build()) << c.what;
    EXPECT_FALSE(t.navigation.HasNavmesh()) << c.what;
    EXPECT_EQ(capture.Text(), "") << c.what << ": no walkable input is no news";
  }
}

TEST(NavigationBuildTest, AnAncestorSixtyFourLevelsUpIsNotLookedAt) {
  NavigationTestScene t;
  Entity child = t.AddFloor();
  for (int i = 0; i < 64; ++i) {
    const Entity up = t.scene.CreateEntity("Up");
    t.scene.registry.Emplace<Parent>(child, Parent{up});
    child = up;
  }
  t.scene.registry.Emplace<Script>(child);
  // The chain is too deep for a world matrix too; the floor stays where its own Transform puts it.
  EXPECT_TRUE(t.Build());
}

TEST(NavigationBuildTest, MirroredBodiesAndShortIndexListsStillFaceUp) {
  NavigationTestScene t;
  // Mirrored in x: without the index swap every triangle would face down and nothing be walkable.
  t.AddBody("Mirrored", BodyType::Static, {0, -0.5f, 0}, {10, 0.5f, 10}, {-1, 1, 1});
  CaptureStderr capture;
  ASSERT_TRUE(t.Build());
  EXPECT_GT(t.navigation.polygonCount, 0);

  // A quad given as 7 indices: the trailing index is ignored.
  NavigationTestScene u;
  const float s = 5.0f;
  std::vector<Vertex> vertices(4);
  vertices[0].position = {-s, 0, -s};
  vertices[1].position = {-s, 0, s};
  vertices[2].position = {s, 0, s};
  vertices[3].position = {s, 0, -s};
  const Entity quad = u.scene.CreateEntity("Quad");
  u.scene.registry.Emplace<MeshRenderer>(quad).parts.push_back(
      {std::make_shared<Mesh>(vertices, std::vector<uint32_t>{0, 1, 2, 0, 2, 3, 1}), nullptr});
  u.scene.registry.Emplace<PhysicsBody>(quad);
  CaptureStderr quadCapture;
  ASSERT_TRUE(u.Build());
  EXPECT_EQ(ReadSummary(quadCapture.Text()).triangles, 2);
}

TEST(NavigationBuildTest, NonFiniteGeometryAndBadIndicesAreLeftOut) {
  NavigationTestScene t;
  t.AddFloor(10.0f);
  // A floor far away whose world matrix is NaN, and a mesh with a NaN vertex and an index past
  // its vertices: without the checks the bounds turn NaN (or huge) and Recast's grid undefined.
  t.AddBody("Broken", BodyType::Static, {NAN, 0, 0}, {50, 0.5f, 50});
  std::vector<Vertex> vertices(4);
  vertices[0].position = {0, 0, 0};
  vertices[1].position = {1, NAN, 0};
  vertices[2].position = {1, 0, 1};
  vertices[3].position = {0, 0, 1};
  const Entity bad = t.scene.CreateEntity("BadMesh");
  t.scene.registry.Emplace<MeshRenderer>(bad).parts.push_back(
      {std::make_shared<Mesh>(vertices, std::vector<uint32_t>{0, 1, 2, 0, 2, 3, 0, 3, 1000000}), nullptr});
  t.scene.registry.Emplace<PhysicsBody>(bad);
  CaptureStderr capture;
  ASSERT_TRUE(t.Build());
  const Summary summary = ReadSummary(capture.Text());
  EXPECT_EQ(summary.triangles, 12 + 1) << "the floor's 12 and the one clean triangle";
  EXPECT_EQ(summary.tiles, 4);
}

TEST(NavigationBuildTest, LevelsBeyondFourteenTileBitsAreRefused) {
  struct Case {
    float sizeX, sizeZ;
    const char* warning;  // null: builds
  };
  const Case cases[] = {
      {440.0f, 430.0f, "Level too large for the navmesh (46 x 45 tiles); navigation disabled"},
      {1e20f, 10.0f, "Level too large for the navmesh (2147483647 x 2 tiles); navigation disabled"},
      {430.0f, 430.0f, nullptr},
  };
  for (const Case& c : cases) {
    NavigationTestScene t;
    // A floor of two triangles keeps the 2025-tile build quick.
    std::vector<Vertex> vertices(4);
    vertices[0].position = {0, 0, 0};
    vertices[1].position = {0, 0, c.sizeZ};
    vertices[2].position = {c.sizeX, 0, c.sizeZ};
    vertices[3].position = {c.sizeX, 0, 0};
    const Entity floor = t.scene.CreateEntity("Floor");
    t.scene.registry.Emplace<MeshRenderer>(floor).parts.push_back(
        {std::make_shared<Mesh>(vertices, std::vector<uint32_t>{0, 1, 2, 0, 2, 3}), nullptr});
    t.scene.registry.Emplace<PhysicsBody>(floor);
    CaptureStderr capture;
    const bool built = t.Build();
    if (c.warning) {
      EXPECT_FALSE(built);
      EXPECT_NE(capture.Text().find(c.warning), std::string::npos) << capture.Text();
      EXPECT_FALSE(t.navigation.HasNavmesh());
    } else {
      ASSERT_TRUE(built) << capture.Text();
      const dtNavMeshParams* params = t.Impl().navMesh->getParams();
      EXPECT_EQ(params->maxTiles, 1 << 14);
      EXPECT_EQ(params->maxPolys, 1 << 8);
      EXPECT_EQ(ReadSummary(capture.Text()).tiles, 45 * 45);
    }
  }
}

TEST(NavigationBuildTest, EverythingFilteredAwayWarnsThatTheNavmeshIsEmpty) {
  NavigationTestScene t;
  // A 1 m wide beam: erosion by the agent radius leaves nothing.
  t.AddBody("Beam", BodyType::Static, {0, -0.5f, 0}, {5, 0.5f, 0.2f});
  CaptureStderr capture;
  EXPECT_FALSE(t.Build());
  EXPECT_NE(capture.Text().find("Navmesh is empty (no walkable static geometry)"), std::string::npos);
  EXPECT_FALSE(t.navigation.HasNavmesh());
  EXPECT_EQ(t.navigation.ObstacleCount(), 0u);
}

TEST(NavigationBuildTest, MovingObstaclesCloseTheFloorUnderThem) {
  NavigationTestScene t;
  t.AddFloor(20.0f);
  const Entity door = t.AddDoor({0, 0, 0}, 2.0f, 0.2f);
  // Kinematic bodies are obstacles even with navIgnore; one over no walkable floor is dropped.
  const Entity lift = t.AddBody("Lift", BodyType::Kinematic, {5, 0.5f, 5}, {1, 0.5f, 1});
  t.scene.registry.Get<PhysicsBody>(lift).navIgnore = true;
  t.AddBody("Cloud", BodyType::Kinematic, {5, 30, 5}, {1, 0.5f, 1});
  // A static navIgnore body that nothing moves is neither input nor obstacle.
  const Entity ignored = t.AddBody("Ignored", BodyType::Static, {-5, 1, -5}, {1, 1, 1});
  t.scene.registry.Get<PhysicsBody>(ignored).navIgnore = true;
  CaptureStderr capture;
  ASSERT_TRUE(t.Build());
  const std::string log = capture.Text();
  std::smatch m;
  ASSERT_TRUE(std::regex_search(log, m, std::regex("  nav obstacle 'Door': (\\d+) polygons, closed"))) << log;
  EXPECT_GT(std::stoi(m[1]), 0);
  EXPECT_NE(log.find("nav obstacle 'Lift'"), std::string::npos);
  EXPECT_EQ(log.find("Cloud"), std::string::npos);
  EXPECT_EQ(ReadSummary(log).obstacles, 2);
  ASSERT_EQ(t.navigation.ObstacleCount(), 2u);
  EXPECT_EQ(t.navigation.ClosedObstacleCount(), 2u);
  // Areas are numbered in the order the bodies were met, before the cloud was dropped.
  const auto& obstacles = t.Impl().movingObstacles;
  EXPECT_TRUE((obstacles[0].entity == door && obstacles[1].entity == lift) ||
              (obstacles[0].entity == lift && obstacles[1].entity == door));
  for (const MovingObstacle& o : obstacles) {
    EXPECT_GE(o.area, 1);
    EXPECT_LE(o.area, 3);
    EXPECT_TRUE(o.closed);
  }
  EXPECT_NE(obstacles[0].area, obstacles[1].area);
  bool someClosed = false;
  for (const NavDebugLine& line : t.navigation.debugLines)
    someClosed = someClosed || t.navigation.IsPolyClosed(line.polygon);
  EXPECT_TRUE(someClosed);
}

TEST(NavigationBuildTest, TheSixtyThirdObstacleSharesAreaOne) {
  NavigationTestScene t;
  t.AddFloor(40.0f);
  for (int i = 0; i < 63; ++i) {
    const glm::vec3 at(-16.0f + 4.0f * (i % 9), 0.5f, -14.0f + 4.0f * (i / 9));
    t.AddBody("Post", BodyType::Kinematic, at, {0.5f, 0.5f, 0.5f});
  }
  ASSERT_TRUE(t.Build());
  const auto& obstacles = t.Impl().movingObstacles;
  ASSERT_EQ(obstacles.size(), 63u);
  EXPECT_EQ(obstacles[61].area, 62);
  EXPECT_EQ(obstacles[62].area, 1);
  EXPECT_EQ(obstacles[0].area, 1);
  EXPECT_GT(obstacles[0].polygons, 0);
  EXPECT_EQ(obstacles[0].polygons, obstacles[62].polygons) << "both count every polygon of area 1";
}

}  // namespace
}  // namespace qv

namespace qv {
namespace {

/// Every navigation-mesh tile's bytes and every compressed tile-cache layer's bytes, in slot order.
std::vector<std::vector<unsigned char>> TileBytes(Navigation& navigation) {
  std::vector<std::vector<unsigned char>> bytes;
  const Navigation::Impl& impl = navigation.ImplForTests();
  const dtNavMesh& mesh = *impl.navMesh;
  for (int i = 0; i < mesh.getMaxTiles(); ++i) {
    const dtMeshTile* tile = mesh.getTile(i);
    if (tile && tile->header) bytes.emplace_back(tile->data, tile->data + tile->dataSize);
  }
  for (int i = 0; i < impl.tileCache->getTileCount(); ++i) {
    const dtCompressedTile* tile = impl.tileCache->getTile(i);
    if (tile && tile->header) bytes.emplace_back(tile->data, tile->data + tile->dataSize);
  }
  return bytes;
}

TEST(NavigationBuildTest, TilesBuiltOnSeveralThreadsEqualTilesBuiltOneByOne) {
  NavigationTestScene t;
  t.AddFloor(40.0f);
  for (int i = 0; i < 30; ++i) {
    const float x = -17.0f + 1.2f * i, z = -15.0f + static_cast<float>((i * 7) % 30);
    t.AddBody("Crate", BodyType::Static, {x, 0.1f * (i % 4), z}, {0.3f + 0.05f * (i % 5), 0.2f * (1 + i % 6), 0.6f});
  }
  t.AddDoor({5, 0, 5}, 2.0f, 0.3f);
  t.scene.UpdateWorldTransforms();
  WorkerPool serial(2, false), parallel(3, true);
  ASSERT_TRUE(t.navigation.Build(t.scene, serial));
  const std::vector<std::vector<unsigned char>> oneByOne = TileBytes(t.navigation);
  const int polygons = t.navigation.polygonCount;
  ASSERT_GE(oneByOne.size(), 25u * 2);  // 40 m: five tiles each way, in the mesh and the cache
  for (int round = 0; round < 3; ++round) {
    ASSERT_TRUE(t.navigation.Build(t.scene, parallel));
    EXPECT_EQ(t.navigation.polygonCount, polygons);
    EXPECT_TRUE(TileBytes(t.navigation) == oneByOne) << "round " << round;
  }
}

// Triangles binned in runs on several threads give each tile the list one pass gives: the same
// triangles, in triangle order. A soup over a 7 x 5 grid, from slivers to triangles wider than a
// tile, and triangle counts below, at and above the number of runs.
TEST(NavigationBuildTest, TrianglesBinnedOnSeveralThreadsEqualOnePass) {
  using S = NavBuildSettings;
  const float origin[3] = {-3.0f, 0.0f, 2.0f};
  const int tw = 7, th = 5;
  std::vector<float> vertices;
  std::uint32_t seed = 12345;
  auto next = [&seed](float lo, float hi) {
    seed = seed * 1664525u + 1013904223u;
    return lo + (hi - lo) * static_cast<float>(seed >> 8) / static_cast<float>(1u << 24);
  };
  for (int i = 0; i < 3000; ++i) {
    const float x = next(origin[0] - 5.0f, origin[0] + tw * S::kTileMetres + 5.0f);
    const float z = next(origin[2] - 5.0f, origin[2] + th * S::kTileMetres + 5.0f);
    const float size = i % 50 == 0 ? 2.5f * S::kTileMetres : next(0.0f, 3.0f);
    vertices.insert(vertices.end(), {x, 0.0f, z, x + size, 0.5f, z + next(-1.0f, 1.0f) * size, x, 1.0f, z + size});
  }
  // Pools of other sizes cut the triangles into other runs.
  WorkerPool serial(2, false), parallel(3, true), wider(6, true);
  for (const int triangleCount : {1, 5, 16, 1000}) {
    SCOPED_TRACE(triangleCount);
    std::vector<int> triangles;
    for (int t = 0; t < triangleCount; ++t) triangles.insert(triangles.end(), {3 * t, 3 * t + 1, 3 * t + 2});
    const auto onePass = BinTrianglesIntoTiles(vertices, triangles, origin, tw, th, serial);
    ASSERT_EQ(onePass.size(), static_cast<std::size_t>(tw * th));
    std::size_t binned = 0;
    for (const std::vector<int>& tile : onePass) {
      EXPECT_EQ(std::adjacent_find(tile.begin(), tile.end(), std::greater_equal<>()), tile.end());  // rising
      binned += tile.size();
    }
    EXPECT_GE(binned, static_cast<std::size_t>(triangleCount) / 2);  // most land inside the grid
    for (WorkerPool* pool : {&parallel, &wider, &parallel})
      EXPECT_EQ(BinTrianglesIntoTiles(vertices, triangles, origin, tw, th, *pool), onePass);
  }
}

TEST(NavigationBuildTest, NavMeshTilesEqualTheTileCachesOwnBuild) {
  // The build makes the navigation-mesh tiles itself, on several threads; the tile cache's own
  // one-at-a-time build from the same layers, into a fresh mesh, must give the same bytes,
  // including the closed door's polygon flags.
  NavigationTestScene t;
  t.AddFloor(40.0f);
  for (int i = 0; i < 30; ++i) {
    const float x = -17.0f + 1.2f * i, z = -15.0f + static_cast<float>((i * 7) % 30);
    t.AddBody("Step", BodyType::Static, {x, 0.15f * (i % 5), z}, {0.4f + 0.1f * (i % 3), 0.15f * (1 + i % 4), 0.7f});
  }
  t.AddDoor({5, 0, 5}, 2.0f, 0.3f);
  t.scene.UpdateWorldTransforms();
  WorkerPool parallel(3, true);
  ASSERT_TRUE(t.navigation.Build(t.scene, parallel));
  Navigation::Impl& impl = t.Impl();
  ASSERT_GT(t.navigation.ClosedObstacleCount(), 0u);

  dtNavMesh* own = dtAllocNavMesh();
  ASSERT_TRUE(own && dtStatusSucceed(own->init(impl.navMesh->getParams())));
  int maxX = 0, maxY = 0;
  for (int i = 0; i < impl.tileCache->getTileCount(); ++i)
    if (const dtCompressedTile* tile = impl.tileCache->getTile(i); tile->header) {
      maxX = std::max(maxX, tile->header->tx);
      maxY = std::max(maxY, tile->header->ty);
    }
  for (int ty = 0; ty <= maxY; ++ty)
    for (int tx = 0; tx <= maxX; ++tx) ASSERT_TRUE(dtStatusSucceed(impl.tileCache->buildNavMeshTilesAt(tx, ty, own)));

  int tiles = 0;
  ASSERT_EQ(own->getMaxTiles(), impl.navMesh->getMaxTiles());
  for (int i = 0; i < own->getMaxTiles(); ++i) {
    const dtMeshTile* expected = static_cast<const dtNavMesh*>(own)->getTile(i);
    const dtMeshTile* built = static_cast<const dtNavMesh*>(impl.navMesh)->getTile(i);
    ASSERT_EQ(expected->header != nullptr, built->header != nullptr) << "slot " << i;
    if (!expected->header) continue;
    ++tiles;
    EXPECT_EQ(std::vector<unsigned char>(expected->data, expected->data + expected->dataSize),
              std::vector<unsigned char>(built->data, built->data + built->dataSize))
        << "slot " << i;
  }
  EXPECT_GE(tiles, 25);
  dtFreeNavMesh(own);
}

}  // namespace
}  // namespace qv
