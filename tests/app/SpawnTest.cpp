// Where levels put the player and the camera, on levels written with `qv_` properties.
#include <gtest/gtest.h>

#include <cmath>

#include "app/Spawn.h"
#include "scene/Scene.h"
#include "scene/import/SceneLoading.h"
#include "tests/support/GltfWriter.h"
#include "tests/support/TempDir.h"

namespace qv {
namespace {

using nlohmann::json;
using test::GltfWriter;

/// Loads a level of empty nodes (no meshes) written in a fresh folder.
Scene LoadWritten(const GltfWriter& w) {
  test::TempDir dir;
  Scene scene;
  EXPECT_TRUE(LoadLevel(scene, w.Write(dir / "level.gltf", GltfWriter::Form::GltfDataUri).string()));
  return scene;
}

// glTF rotation (x, y, z, w) of a quarter turn about -Z: local +Y points along world +X.
const json kYAlongX = {0, 0, -0.70710678, 0.70710678};

TEST(Spawn, PlayerStartsCheckpointsAndNamedPoints) {
  GltfWriter w;
  w.AddNode(
      {{"name", "Start"}, {"translation", {3, 1, -4}}, {"rotation", kYAlongX}, {"extras", {{"qv_player_start", 1}}}});
  w.AddNode({{"name", "Gate"}, {"translation", {10, 0, 0}}});
  Scene scene = LoadWritten(w);

  SpawnPose start = ChooseSpawnPose(scene, {}, 45.0f);
  EXPECT_NEAR(start.position.x, 3.0f, 1e-5f);
  EXPECT_NEAR(start.position.z, -4.0f, 1e-5f);
  EXPECT_NEAR(start.yaw, 0.0f, 1e-3f);  // looking along +X

  // An unrotated point looks along its +Y, which is vertical: the default yaw.
  SpawnPose gate = ChooseSpawnPose(scene, {false, {}, "Gate"}, 45.0f);
  EXPECT_EQ(gate.position, glm::vec3(10, 0, 0));
  EXPECT_EQ(gate.yaw, kDefaultSpawnYaw);
  // A name that matches nothing falls through to the start.
  EXPECT_NEAR(ChooseSpawnPose(scene, {false, {}, "Nowhere"}, 45.0f).position.x, 3.0f, 1e-5f);
  // A checkpoint keeps the current view.
  SpawnPose checkpoint = ChooseSpawnPose(scene, {true, {7, 8, 9}, "Gate"}, 45.0f);
  EXPECT_EQ(checkpoint.position, glm::vec3(7, 8, 9));
  EXPECT_EQ(checkpoint.yaw, 45.0f);

  GltfWriter bare;
  bare.AddNode({{"name", "Tree"}});
  SpawnPose origin = ChooseSpawnPose(LoadWritten(bare), {}, 45.0f);
  EXPECT_EQ(origin.position, glm::vec3(0));
  EXPECT_EQ(origin.yaw, kDefaultSpawnYaw);
}

TEST(Spawn, FurtherPlayersStandToTheRightOfTheStart) {
  struct Row {
    float yaw;
    std::uint32_t id;
    glm::vec3 expected;
  };
  const glm::vec3 start(5, 0, 2);
  const std::vector<Row> rows = {
      {-90.0f, 1, {5, 0, 2}},  {-90.0f, 2, {6.2f, 0, 2}}, {-90.0f, 3, {7.4f, 0, 2}},
      {0.0f, 2, {5, 0, 3.2f}}, {0.0f, 0, {5, 0, 2}},
  };
  for (const Row& row : rows) {
    glm::vec3 p = MultiplayerSpawnPosition(start, row.yaw, row.id);
    EXPECT_NEAR(glm::distance(p, row.expected), 0.0f, 1e-5f) << "yaw " << row.yaw << " id " << row.id;
  }
}

TEST(Spawn, AFixedCameraLevelAimsFromItsPositionAtItsTarget) {
  GltfWriter w;
  w.AddNode({{"name", "Tree"}});
  // Blender frame: 10 m behind (-Y) and 5 m up, looking at the origin.
  w.doc["scenes"][0]["extras"] = {
      {"qv_player", "none"}, {"qv_camera_position", {0, -10, 5}}, {"qv_camera_target", {0, 0, 0}}};
  Scene scene = LoadWritten(w);
  const WorldSettings& s = scene.settings;
  ASSERT_TRUE(s.fixedCamera);
  EXPECT_FALSE(s.playerEnabled);
  EXPECT_EQ(s.cameraPosition, glm::vec3(0, 5, 10));
  float yaw = 1.0f, pitch = 1.0f;
  ASSERT_TRUE(AimAt(s.cameraPosition, s.cameraTarget, yaw, pitch));
  EXPECT_NEAR(yaw, -90.0f, 1e-3f);  // looking along -Z
  EXPECT_NEAR(pitch, -std::atan2(5.0f, 10.0f) * 57.29578f, 1e-3f);

  // Straight down: pitch -90 and the default yaw; on the spot: nothing changes.
  ASSERT_TRUE(AimAt({0, 5, 0}, {0, 0, 0}, yaw, pitch));
  EXPECT_NEAR(pitch, -90.0f, 1e-3f);
  EXPECT_EQ(yaw, -90.0f);
  yaw = 12.0f;
  pitch = 3.0f;
  EXPECT_FALSE(AimAt({1, 2, 3}, {1, 2, 3}, yaw, pitch));
  EXPECT_EQ(yaw, 12.0f);
  EXPECT_EQ(pitch, 3.0f);
}

}  // namespace
}  // namespace qv
