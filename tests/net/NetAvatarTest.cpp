// Remote players' avatars, built with a stand-in model loader: names, clips, collider, pose and
// the clip each state plays.
#include <gtest/gtest.h>

#include <glm/gtc/quaternion.hpp>

#include "render/core/Mesh.h"
#include "tests/net/NetLevelPeer.h"
#include "tests/support/CaptureStderr.h"
#include "tests/support/TempDir.h"

namespace qv {
namespace {

using test::LevelPeer;

// Drives the avatar code of one level peer without a second peer: a fake loader supplies a
// skeleton and clips, AddPlayer builds the body and its collider in the scene, and the tests then
// feed in poses or crouch changes and read back the registry, clips and playbacks. AvatarLevel
// puts the model file, the asset folder and the loader in place before it calls Start. A
// RemotePlayer reference is kept across calls, while the entities inside it may be replaced.
const char* const kClips[] = {"player_idle", "player_walk",   "player_run",
                              "player_jump", "player_crouch", "player_crouch_walk"};

/// A body model: Hips > RightArm > RightForeArm > RightHand, and one clip of each locomotion
/// name turning the hips. `properties` is the model's scene custom-property text.
Net::ModelLoader FakeModel(Scene& scene, std::string properties = "{}") {
  // The scene is captured by reference and must outlive the loader; the property text is copied,
  // because the parameter is gone once this function returns.
  return [&scene, properties](const std::string&, Entity parent, std::string* out) {
    Entity previous = parent;
    std::vector<Entity> roots;
    for (const char* name : {"Hips", "RightArm", "RightForeArm", "RightHand"}) {
      const Entity e = scene.CreateEntity(name, Transform{{0, 0.3f, 0}, glm::quat(1, 0, 0, 0), glm::vec3(1.0f)});
      scene.registry.Emplace<Parent>(e, Parent{previous});
      // Only Hips is returned as a root; the other bones hang below it through Parent, each under
      // the one made before it.
      if (roots.empty()) roots.push_back(e);
      previous = e;
    }
    for (const char* name : kClips) {
      AnimationClip clip;
      clip.name = name;
      clip.duration = 1.0f;
      AnimationChannel channel;
      channel.target = roots[0];
      channel.path = ChannelPath::Rotation;
      channel.times = {0.0f, 1.0f};
      channel.values = {{0, 0, 0, 1}, {0, 0, 0, 1}};
      clip.channels.push_back(channel);
      scene.clips.push_back(std::move(clip));
    }
    if (out) *out = properties;
    return roots;
  };
}

// Passes over a playback whose target weight is 0, since that one is fading out or silent even
// though it is still listed. The result points into scene.playbacks, so use it before the next
// pose call.
const AnimationPlayback* Playing(const Scene& scene, const std::string& clip) {
  for (const AnimationPlayback& p : scene.playbacks) {
    if (scene.clips[static_cast<std::size_t>(p.clip)].name == clip && p.targetWeight > 0.0f) return &p;
  }
  return nullptr;
}

struct AvatarLevel : LevelPeer {
  test::TempDir folder;
  AvatarLevel() {
    folder.Write("player.glb", "stand-in");
    assets = folder.Path().string();
    net.SetModelLoader(FakeModel(scene));
    Start();
  }
};

TEST(NetAvatar, AnAvatarIsNamedAfterItsPlayerAndPlaysTheClipItsStateChooses) {
  AvatarLevel level;
  test::CaptureStderr log;
  RemotePlayer& player = level.Impl().AddPlayer(3);
  const Entity body = level.scene.FindEntity("Player 3");
  ASSERT_EQ(player.body, body);
  const Entity collider = level.scene.FindEntity("Player 3 Collider");
  ASSERT_EQ(player.collider, collider);
  EXPECT_EQ(level.scene.registry.Get<Parent>(collider).entity, body);
  EXPECT_FALSE(level.scene.registry.Get<MeshRenderer>(collider).visible) << "the model is shown, not the capsule";
  EXPECT_TRUE(level.scene.registry.Get<PhysicsBody>(collider).navIgnore);
  // Index 1 is player_walk, the second name in kClips. The suffix carries the player's id, as
  // every model from the loader brings the same six names.
  EXPECT_EQ(level.scene.clips[1].name, "player_walk#net3");
  EXPECT_TRUE(player.hasJumpClip && player.hasCrouchWalkClip);
  EXPECT_EQ(level.scene.registry.Get<NameComponent>(player.rightHand).name, "RightHand");
  EXPECT_NE(log.Text().find("Multiplayer: player 3's body added"), std::string::npos);

  // A yaw of -90 degrees is the identity: the body looks down -Z.
  level.Impl().ApplyAvatarPose(player, {1, 2, 3}, -90.0f, 0.0f, true, 0.016f, false);
  const Transform& pose = level.scene.registry.Get<Transform>(body);
  EXPECT_EQ(pose.position, glm::vec3(1, 2, 3));
  // A quaternion and its negative are the same rotation, so the sign of w is ignored.
  EXPECT_NEAR(std::abs(pose.rotation.w), 1.0f, 1e-6f);

  struct Case {
    float speed;
    bool grounded;
    float dt;
    bool crouching;
    const char* clip;
    float rate;
  };
  // The rows run in order on one player and depend on each other: time off the ground adds up, so
  // 0.1 s still keeps the run clip and the next 0.05 s makes 0.15 s, past the limit. Reordering
  // the rows changes the results.
  const Case cases[] = {
      {1.4f, true, 0.016f, false, "player_walk#net3", 1.0f},       // the default walk reference
      {0.35f, true, 0.016f, false, "player_idle#net3", 1.0f},      //
      {7.0f, true, 0.016f, false, "player_run#net3", 1.9f},        // 7 / 2.6 clamped
      {7.0f, false, 0.1f, false, "player_run#net3", 1.9f},         // 0.1 s off the ground: not yet
      {7.0f, false, 0.05f, false, "player_jump#net3", 1.0f},       // past 0.12 s
      {0.1f, true, 0.016f, true, "player_crouch#net3", 1.0f},      // crouching, standing still
      {1.1f, true, 0.016f, true, "player_crouch_walk#net3", 0.6f}  // 1.1 / 2.2 raised to 0.6
  };
  for (const Case& c : cases) {
    level.Impl().ApplyAvatarPose(player, {0, 0, 0}, 0.0f, c.speed, c.grounded, c.dt, c.crouching);
    EXPECT_EQ(player.currentClip, c.clip) << c.speed;
    const AnimationPlayback* playback = Playing(level.scene, c.clip);
    ASSERT_NE(playback, nullptr) << c.clip;
    EXPECT_NEAR(playback->speed, c.rate, 1e-5f) << c.clip;
  }
}

TEST(NetAvatar, TheColliderTakesTheCrouchingCapsuleOnceAndNewModelsRebuildEveryAvatar) {
  AvatarLevel level;
  RemotePlayer& player = level.Impl().AddPlayer(2);
  // Looks the mesh up anew at each call, since a crouch swap replaces it in the component.
  const auto mesh = [&] { return level.scene.registry.Get<MeshRenderer>(player.collider).parts[0].mesh; };
  const auto standing = mesh();
  level.Impl().SetAvatarCrouch(player, true);
  const auto crouching = mesh();
  EXPECT_NE(crouching, standing);
  EXPECT_NEAR(crouching->BoundsMax().y - crouching->BoundsMin().y, 1.2f, 1e-4f);
  const int bodyId = level.scene.registry.Get<PhysicsBody>(player.collider).bodyId;
  level.Impl().SetAvatarCrouch(player, true);
  EXPECT_EQ(level.scene.registry.Get<PhysicsBody>(player.collider).bodyId, bodyId) << "swapped once";
  level.Impl().SetAvatarCrouch(player, false);
  EXPECT_EQ(mesh(), standing);

  // The same path changes nothing; another rebuilds the avatar, and the old clips lose their
  // names for good.
  const Entity before = player.body;
  level.net.SetAvatar("");
  EXPECT_EQ(player.body, before);
  level.folder.Write("robot.glb", "stand-in");
  level.net.SetAvatar((level.folder.Path() / "robot.glb").string());
  EXPECT_FALSE(level.scene.registry.Valid(before));
  ASSERT_TRUE(level.scene.registry.Valid(player.body));
  // The six old clips stay in the list without names. Playbacks refer to clips by index, so
  // erasing them would shift the clips behind them.
  int named = 0, nameless = 0;
  for (const AnimationClip& clip : level.scene.clips) {
    named += clip.name == "player_walk#net2";
    nameless += clip.name.empty();
  }
  EXPECT_EQ(named, 1);
  EXPECT_EQ(nameless, 6);
}

TEST(NetAvatar, AModelsReferenceSpeedsAreRaisedToTheLeastAndNoLevelPlayerMeansNoAvatar) {
  LevelPeer level;
  test::TempDir folder;
  folder.Write("player.glb", "stand-in");
  level.assets = folder.Path().string();
  // 0.1 is below the least walk speed and comes out as 0.3, while 3.5 is kept. AvatarLevel does
  // not fit here, because its constructor already starts the level with the default properties.
  level.net.SetModelLoader(FakeModel(level.scene, R"({"qv_walk_speed": 0.1, "qv_run_speed": 3.5})"));
  level.Start();
  level.Impl().AddPlayer(2);
  EXPECT_FLOAT_EQ(level.Impl().walkReferenceSpeed, 0.3f);
  EXPECT_FLOAT_EQ(level.Impl().runReferenceSpeed, 3.5f);

  LevelPeer empty;
  empty.scene.settings.playerEnabled = false;
  empty.Start();
  // AddPlayer still returns a player record, only without a body.
  EXPECT_EQ(empty.Impl().AddPlayer(2).body, kNullEntity);
}

}  // namespace
}  // namespace qv
