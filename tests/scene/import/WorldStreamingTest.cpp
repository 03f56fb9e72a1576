// World streaming over small cell files in a temporary folder: which cells load and unload as
// viewers move, how many preparations and instantiations one frame allows, and cells that fail.
#include "scene/import/WorldStreaming.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "tests/script/ScriptFixture.h"
#include "tests/support/GltfWriter.h"
#include "tests/support/TempDir.h"

namespace qv {
namespace {

class WorldStreamingTest : public ::testing::Test, public test::ScriptFixture {
 protected:
  WorldStreamingTest() {
    streaming.SetClockForTests([this] { return clock; });
  }

  enum class File { kOneNode, kNoNodes, kEmpty, kMissing };

  /// A cell file holding one node "Rock_<name>", with the engine box x in [x0, x1], z in [z0, z1].
  std::string AddCell(const std::string& name, float x0, float z0, float x1, float z1, File file = File::kOneNode) {
    const auto path = dir / (name + ".glb");
    test::GltfWriter cell;
    if (file == File::kOneNode) cell.AddNode({{"name", "Rock_" + name}});
    if (file == File::kOneNode || file == File::kNoNodes) cell.Write(path, test::GltfWriter::Form::Glb);
    if (file == File::kEmpty) dir.Write(name + ".glb", "");
    scene.settings.streamCells.push_back({path.string(), {x0, 0, z0}, {x1, 10, z1}});
    return path.string();
  }
  /// A 64 m cell whose nearest side is `distance` metres east of the origin.
  std::string AddCellEast(const std::string& name, float distance, File file = File::kOneNode) {
    return AddCell(name, distance, -32, distance + 64, 32, file);
  }

  /// Level start: streaming first, then the scripts, as the application starts a level.
  void StartLevelAt(const glm::vec3& start) {
    streaming.Start(scene, start);
    Start();
  }
  bool Stream(std::initializer_list<glm::vec3> viewers) {
    return streaming.Update(scene, scripts, std::span<const glm::vec3>(viewers.begin(), viewers.size()));
  }
  void WaitForPreparations() {
    for (const auto& cell : streaming.Cells()) {
      if (cell.preparation.valid()) cell.preparation.wait();
    }
  }
  bool Loaded(const std::string& name) { return !IsNull(scene.FindEntity("Rock_" + name)); }
  int Count(const std::string& text) {
    const std::string all = log.Text();
    int n = 0;
    for (auto at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) ++n;
    return n;
  }

  test::TempDir dir;
  WorldStreaming streaming;
  double clock = 100.0;
  const glm::vec3 origin{0.0f};
  const glm::vec3 far{5000.0f, 0.0f, 0.0f};
};

TEST_F(WorldStreamingTest, NothingHappensWithoutCellsOrViewers) {
  StartLevelAt(origin);
  EXPECT_FALSE(Stream({origin}));
  EXPECT_EQ(streaming.CellCount(), 0);
  EXPECT_EQ(log.Text().find("World streaming"), std::string::npos);

  AddCellEast("a", 10);
  StartLevelAt(far);
  EXPECT_FALSE(Stream({}));
  EXPECT_EQ(streaming.PendingCount(), 0);
  EXPECT_EQ(streaming.LoadedCount(), 0);
}

TEST_F(WorldStreamingTest, LevelStartLoadsTheCellsAroundTheStartAtOnce) {
  AddCellEast("near", 100);
  AddCellEast("edge", 150);  // exactly at the load distance
  AddCellEast("far", 151);
  StartLevelAt(origin);
  EXPECT_TRUE(Loaded("near"));
  EXPECT_TRUE(Loaded("edge"));
  EXPECT_FALSE(Loaded("far"));
  EXPECT_EQ(streaming.LoadedCount(), 2);
  const Entity root = scene.FindEntity("Cell near");
  ASSERT_FALSE(IsNull(root));
  EXPECT_EQ(scene.registry.Get<Parent>(scene.FindEntity("Rock_near")).entity, root);
  EXPECT_EQ(Count("World streaming: 3 cells, 2 loaded around the start"), 1);
}

TEST_F(WorldStreamingTest, ACellBetweenTheTwoDistancesKeepsItsState) {
  AddCellEast("band", 160);  // load 150, unload 150 + 64 / 2 = 182
  StartLevelAt(origin);
  EXPECT_EQ(streaming.UnloadDistance(), 182.0f);
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(Stream({origin}));
  EXPECT_FALSE(Loaded("band"));
  EXPECT_EQ(streaming.PendingCount(), 0);

  Stream({{200, 0, 0}});  // standing in it: loaded at once
  ASSERT_TRUE(Loaded("band"));
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(Stream({origin}));
  EXPECT_TRUE(Loaded("band"));
  EXPECT_TRUE(Stream({{-30, 0, 0}}));  // 190 m: gone
  EXPECT_FALSE(Loaded("band"));
}

TEST_F(WorldStreamingTest, CellsEnteringRangeArePreparedTwoAtATimeAndAddedOneAFrame) {
  AddCellEast("a", 10);
  AddCellEast("b", 20);
  AddCellEast("c", 30);
  StartLevelAt(far);
  EXPECT_EQ(streaming.LoadedCount(), 0);

  Stream({origin});
  EXPECT_EQ(streaming.PendingCount(), 2);  // a and b; c waits for a free place
  EXPECT_EQ(streaming.LoadedCount(), 0);
  EXPECT_FALSE(streaming.Cells()[2].preparation.valid());

  for (const char* next : {"a", "b", "c"}) {
    WaitForPreparations();
    const int before = streaming.LoadedCount();
    Stream({origin});
    EXPECT_EQ(streaming.LoadedCount(), before + 1) << next;
    EXPECT_TRUE(Loaded(next)) << next;
    EXPECT_LE(streaming.PendingCount(), 2);
  }
  EXPECT_EQ(streaming.PendingCount(), 0);
  // The added cells are part of the running level: their entities have scripts' world.
  EXPECT_FALSE(IsNull(scene.FindEntity("Cell c")));
}

TEST_F(WorldStreamingTest, ACellAViewerStandsInIsAddedInTheSameFrame) {
  AddCellEast("a", 10);    // x 10..74
  AddCellEast("b", 100);   // x 100..164
  AddCellEast("c", -200);  // x -200..-136
  StartLevelAt(far);

  // b's preparation starts from 10 m away; the viewer then jumps into b: the frame waits for it.
  Stream({{90, 0, 0}});
  ASSERT_TRUE(streaming.Cells()[1].preparation.valid());
  Stream({{120, 0, 0}});
  EXPECT_TRUE(Loaded("b"));

  // Two viewers, each standing in an unloaded cell without a preparation: both in one frame,
  // although only one cell a frame is added otherwise.
  Stream({{20, 0, 0}, {-150, 0, 0}});
  EXPECT_TRUE(Loaded("a"));
  EXPECT_TRUE(Loaded("c"));
}

TEST_F(WorldStreamingTest, FarCellsLeaveOneAFrameWithTheirWholeTree) {
  AddCellEast("a", 10);
  AddCellEast("b", 20);
  StartLevelAt(origin);
  ASSERT_EQ(streaming.LoadedCount(), 2);
  EXPECT_TRUE(Stream({far}));
  EXPECT_EQ(streaming.LoadedCount(), 1);
  EXPECT_TRUE(Stream({far}));
  EXPECT_EQ(streaming.LoadedCount(), 0);
  EXPECT_FALSE(Stream({far}));
  EXPECT_FALSE(Loaded("a"));
  EXPECT_FALSE(Loaded("b"));
  EXPECT_TRUE(IsNull(scene.FindEntity("Cell a")));

  // A root a script destroyed meanwhile is simply forgotten.
  Stream({{15, 0, 0}});  // in a, 5 m from b
  ASSERT_TRUE(Loaded("a"));
  scripts.DestroyEntity(scene.FindEntity("Cell a"));
  EXPECT_TRUE(Stream({far}));
  EXPECT_EQ(streaming.LoadedCount(), 0);
}

TEST_F(WorldStreamingTest, CellsAtEqualDistanceGoInTheLevelsListOrder) {
  // "east" is listed first, "west" second, both 10 m from the viewer.
  AddCell("east", 10, -32, 74, 32);
  AddCell("west", -74, -32, -10, 32);
  StartLevelAt(far);
  Stream({origin});
  WaitForPreparations();
  Stream({origin});
  EXPECT_TRUE(Loaded("east"));
  EXPECT_FALSE(Loaded("west"));
}

TEST_F(WorldStreamingTest, StartingAgainWaitsForPreparationsAndLoadsTheStartCellsAfresh) {
  AddCellEast("a", 10);
  AddCellEast("b", 20);
  AddCellEast("c", 400);
  StartLevelAt(far);
  Stream({origin});
  ASSERT_EQ(streaming.PendingCount(), 2);

  // The level starts again: a fresh scene of the same level, streaming from the origin.
  scripts.EndLevel();
  WorldSettings settings = scene.settings;
  scene.Clear();
  scene.settings = settings;
  StartLevelAt(origin);
  EXPECT_EQ(streaming.PendingCount(), 0);
  EXPECT_EQ(streaming.LoadedCount(), 2);
  EXPECT_TRUE(Loaded("a"));
  EXPECT_TRUE(Loaded("b"));
  EXPECT_FALSE(Loaded("c"));
}

TEST_F(WorldStreamingTest, FailingCellsAreWarnedOnceAndRetriedEveryFiveSeconds) {
  const std::string missing = AddCellEast("missing", 10, File::kMissing);
  const std::string empty = AddCellEast("empty", 20, File::kEmpty);
  const std::string hollow = AddCellEast("hollow", 30, File::kNoNodes);
  AddCellEast("good", 400);
  StartLevelAt(origin);
  for (const std::string& path : {missing, empty, hollow}) {
    EXPECT_EQ(Count("World streaming: could not load " + path), 1) << path;
  }
  EXPECT_EQ(Count("World streaming: 4 cells, 0 loaded around the start"), 1);

  // Within 5 s nothing is tried again, also not the cell a viewer stands in.
  for (double t : {0.1, 1.0, 4.9}) {
    clock = 100.0 + t;
    Stream({origin, {20, 0, 0}});
    EXPECT_EQ(streaming.PendingCount(), 0) << t;
  }
  // Then again, prepared off the main thread two at a time; failing again says nothing new.
  clock = 105.0;
  Stream({{-100, 0, 0}});
  EXPECT_EQ(streaming.PendingCount(), 2);
  for (int i = 0; i < 4; ++i) {
    WaitForPreparations();
    Stream({{-100, 0, 0}});
  }
  EXPECT_EQ(streaming.LoadedCount(), 0);
  for (const std::string& path : {missing, empty, hollow}) {
    EXPECT_EQ(Count("World streaming: could not load " + path), 1) << path;
  }
  EXPECT_TRUE(ErrorLines().empty());
}

TEST_F(WorldStreamingTest, ACellNamingTheLevelItselfLoadsOnceAsACell) {
  test::GltfWriter level;
  level.AddNode({{"name", "Ground"}});
  const auto path = dir / "level.glb";
  level.doc["scenes"][0]["extras"] = {
      {"qv_stream", {{"cells", {{{"file", "level.glb"}, {"min", {-10, -10, 0}}, {"max", {10, 10, 5}}}}}}}};
  level.Write(path, test::GltfWriter::Form::Glb);
  ASSERT_TRUE(LoadLevel(scene, path.string()));
  ASSERT_EQ(scene.settings.streamCells.size(), 1u);
  StartLevelAt(origin);
  EXPECT_EQ(streaming.LoadedCount(), 1);
  for (int i = 0; i < 3; ++i) Stream({origin});
  EXPECT_EQ(scene.registry.Count<NameComponent>(), 3u);  // Ground, the cell's root and its Ground
}

TEST(WorldStreamingDistance, IsHorizontalAndTreatsWhatIsNotFiniteAsFar) {
  constexpr float inf = std::numeric_limits<float>::infinity();
  constexpr float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    const char* what;
    glm::vec3 min, max;
    std::vector<glm::vec3> viewers;
    float distance;
  } cases[] = {
      {"inside", {0, 0, 0}, {10, 10, 10}, {{5, 5, 5}}, 0.0f},
      {"high above", {0, 0, 0}, {10, 10, 10}, {{5, 500, 5}}, 0.0f},
      {"off a corner", {0, 0, 0}, {10, 10, 10}, {{13, -50, 14}}, 5.0f},
      {"nearest viewer counts", {0, 0, 0}, {10, 10, 10}, {{40, 0, 5}, {-2, 0, 5}}, 2.0f},
      {"no viewers", {0, 0, 0}, {10, 10, 10}, {}, WorldStreaming::kFar},
      {"NaN viewer skipped", {0, 0, 0}, {10, 10, 10}, {{nan, 0, 0}, {12, 0, 5}}, 2.0f},
      {"only infinite viewers", {0, 0, 0}, {10, 10, 10}, {{inf, 0, 0}}, WorldStreaming::kFar},
      {"box at infinity", {inf, 0, inf}, {inf, 0, inf}, {{0, 0, 0}}, WorldStreaming::kFar},
      {"box of NaN", {nan, 0, nan}, {nan, 0, nan}, {{0, 0, 0}}, WorldStreaming::kFar},
      {"box over everything", {-inf, 0, -inf}, {inf, 0, inf}, {{1e30f, 0, -1e30f}}, 0.0f},
  };
  for (const Case& c : cases) {
    WorldStreaming::Cell cell;
    cell.min = c.min;
    cell.max = c.max;
    EXPECT_EQ(WorldStreaming::DistanceToViewers(cell, c.viewers), c.distance) << c.what;
  }
  EXPECT_EQ(WorldStreaming::CellName("/levels/grid/cell_1_2.glb"), "Cell cell_1_2");
}

TEST(WorldStreamingDistance, NegativeSettingsNeverPutTheUnloadDistanceBelowTheLoadDistance) {
  struct Case {
    float distance, cell, load, unload;
  } cases[] = {{150, 64, 150, 182}, {-5, 64, 0, 32}, {100, -64, 100, 100}, {-1, -1, 0, 0}};
  for (const Case& c : cases) {
    Scene scene;
    scene.settings.streamDistance = c.distance;
    scene.settings.cellSize = c.cell;
    WorldStreaming streaming;
    streaming.Start(scene, glm::vec3(0.0f));
    EXPECT_EQ(streaming.LoadDistance(), c.load) << c.distance << " " << c.cell;
    EXPECT_EQ(streaming.UnloadDistance(), c.unload) << c.distance << " " << c.cell;
  }
}

}  // namespace
}  // namespace qv
