// Which points world streaming keeps its cells around in a frame, and that a multiplayer host
// keeps the cells its remote players stand in.
#include "app/StreamingFocus.h"

#include <gtest/gtest.h>

#include <vector>

#include "scene/import/WorldStreaming.h"
#include "script/ScriptNetwork.h"
#include "tests/script/ScriptFixture.h"
#include "tests/support/GltfWriter.h"
#include "tests/support/TempDir.h"

namespace qv {
namespace {

const glm::vec3 kCamera{1, 2, 3};
const glm::vec3 kCharacter{1, 0, 3};
const glm::vec3 kRemote{1030, 0, 0};
const glm::vec3 kNoAvatar{-500, 0, 0};

/// The host's player list: itself (no avatar), a remote player with an avatar and one whose
/// avatar is not built yet.
std::vector<NetPlayerInfo> HostsPlayers() {
  return {
      {1, kCharacter, kNullEntity, "Host"}, {2, kRemote, MakeEntity(7, 0), "Far"}, {3, kNoAvatar, kNullEntity, "New"}};
}

TEST(StreamingFocusTest, CameraCharacterAndTheHostsRemotePlayers) {
  const std::vector<NetPlayerInfo> players = HostsPlayers();
  struct Case {
    const char* name;
    bool player;
    bool host;
    std::vector<glm::vec3> expected;
  };
  const Case cases[] = {
      {"client", true, false, {kCamera, kCharacter}},
      {"client without a player", false, false, {kCamera}},
      {"host", true, true, {kCamera, kCharacter, kRemote}},
      {"host without a player", false, true, {kCamera, kRemote}},
  };
  // Left from the last frame: replaced, not added to.
  std::vector<glm::vec3> points{{9, 9, 9}, {8, 8, 8}, {7, 7, 7}, {6, 6, 6}};
  for (const Case& c : cases) {
    CollectStreamingFocus(kCamera, c.player ? &kCharacter : nullptr, c.host, players, points);
    EXPECT_EQ(points, c.expected) << c.name;
  }
}

class HostStreamingTest : public ::testing::Test, public test::ScriptFixture {
 protected:
  void AddCell(const std::string& name, float x0, float x1) {
    const auto path = dir / (name + ".glb");
    test::GltfWriter cell;
    cell.AddNode({{"name", "Rock_" + name}});
    cell.Write(path, test::GltfWriter::Form::Glb);
    scene.settings.streamCells.push_back({path.string(), {x0, 0, -32}, {x1, 10, 32}});
  }
  /// One frame of streaming with the frame's focus points.
  void Frame(bool host) {
    CollectStreamingFocus(kCamera, &kCharacter, host, players, focus);
    streaming.Update(scene, scripts, focus);
  }
  bool Loaded(const std::string& name) { return !IsNull(scene.FindEntity("Rock_" + name)); }

  test::TempDir dir;
  WorldStreaming streaming;
  std::vector<NetPlayerInfo> players = HostsPlayers();
  std::vector<glm::vec3> focus;
};

TEST_F(HostStreamingTest, TheCellARemotePlayerStandsInStaysLoadedOnTheHost) {
  AddCell("home", -32, 32);
  AddCell("outpost", 1000, 1064);  // kRemote stands in it, a kilometre from the host
  streaming.Start(scene, kCharacter);
  Start();
  ASSERT_TRUE(Loaded("home"));
  ASSERT_FALSE(Loaded("outpost"));

  for (int frame = 0; frame < 10; ++frame) {
    Frame(true);
    EXPECT_TRUE(Loaded("outpost")) << "frame " << frame;
    EXPECT_TRUE(Loaded("home")) << "frame " << frame;
  }
  EXPECT_EQ(streaming.LoadedCount(), 2);

  // A client leaves the others' cells to their own machines.
  Frame(false);
  EXPECT_FALSE(Loaded("outpost"));
  EXPECT_TRUE(Loaded("home"));
}

}  // namespace
}  // namespace qv
