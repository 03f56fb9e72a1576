// Locomotion clips chosen from how a character moves.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "scene/Scene.h"

namespace qv {
namespace {

AnimationClip Hold(const std::string& name, Entity target, float duration = 1.0f) {
  AnimationClip clip;
  clip.name = name;
  clip.duration = duration;
  AnimationChannel c;
  c.target = target;
  c.path = ChannelPath::Rotation;
  c.times = {0.0f, duration};
  c.values = {{0, 0, 0, 1}, {0, 0, 0, 1}};
  clip.channels = {c};
  return clip;
}

struct CharacterAnimationTest : ::testing::Test {
  /// A character (a root) with a child bone that its clips animate; `clips` names the
  /// locomotion clips given, any of "idle", "walk", "run", "jump".
  void SetUpCharacter(std::initializer_list<const char*> given) {
    character = scene.CreateEntity("Guard");
    bone = scene.CreateEntity("Hips");
    scene.registry.Emplace<Parent>(bone, character);
    CharacterAnimation& a = scene.registry.Emplace<CharacterAnimation>(character);
    for (const char* name : given) {
      const std::string n = name;
      (n == "idle" ? a.idleClip : n == "walk" ? a.walkClip : n == "run" ? a.runClip : a.jumpClip) = n;
      scene.clips.push_back(Hold(n, bone));
    }
    scene.UpdateWorldTransforms();
  }
  /// Moves the character by velocity x dt per frame for `seconds`, updating as a frame does.
  void Move(glm::vec3 velocity, float seconds, float dt = 0.05f) {
    for (float t = 0; t < seconds - 1e-4f; t += dt) {
      scene.registry.Get<Transform>(character).position += velocity * dt;
      scene.UpdateWorldTransforms();
      scene.UpdateCharacterAnimations(dt);
      scene.UpdateAnimations(dt);
    }
  }
  CharacterAnimation& State() { return scene.registry.Get<CharacterAnimation>(character); }
  /// The speed of the playing (not fading) playback of a clip; NaN when none plays.
  float RateOf(const std::string& name) {
    for (const AnimationPlayback& p : scene.playbacks)
      if (scene.clips[p.clip].name == name && p.targetWeight > 0) return p.speed;
    return std::numeric_limits<float>::quiet_NaN();
  }

  Scene scene;
  Entity character = kNullEntity, bone = kNullEntity;
};

TEST_F(CharacterAnimationTest, SpeedPicksIdleWalkRunAndJump) {
  SetUpCharacter({"idle", "walk", "run", "jump"});
  Move({0, 0, 0}, 0.5f);
  EXPECT_EQ(State().currentClip, "idle");
  EXPECT_EQ(RateOf("idle"), 1.0f);

  Move({1.4f, 0, 0}, 3.0f);
  EXPECT_EQ(State().currentClip, "walk");
  EXPECT_NEAR(RateOf("walk"), 1.0f, 1e-3f);
  EXPECT_FALSE(scene.IsAnimationPlaying("idle", character)) << "faded out";

  Move({0, 0, -8.0f}, 3.0f);
  EXPECT_EQ(State().currentClip, "run");
  EXPECT_NEAR(RateOf("run"), 2.0f, 1e-3f) << "8 / 4 clamped to 2";

  // Rising for 0.1 s is not yet a jump; past 0.12 s it is.
  Move({0, 0, 0}, 3.0f);
  Move({0, 3.0f, 0}, 0.1f);
  EXPECT_EQ(State().currentClip, "idle");
  Move({0, 3.0f, 0}, 0.05f);
  EXPECT_EQ(State().currentClip, "jump");
  Move({0, 0, 0}, 0.05f);
  EXPECT_EQ(State().currentClip, "idle") << "landing returns to idle";
  const auto idle = std::find_if(scene.playbacks.begin(), scene.playbacks.end(),
                                 [&](const AnimationPlayback& p) { return scene.clips[p.clip].name == "idle"; });
  ASSERT_NE(idle, scene.playbacks.end());
  EXPECT_EQ(idle->fadeRate, 4.0f) << "with a 0.25 s cross-fade";
}

TEST_F(CharacterAnimationTest, MissingClipsFallBackToTheOnesGiven) {
  struct Row {
    std::initializer_list<const char*> clips;
    float speed;
    const char* expected;
    float rate;
  };
  const Row rows[] = {
      {{"walk"}, 0.0f, "walk", 1.0f},  // no idle: walk also when standing, at rate 1
      {{"walk"}, 5.0f, "walk", 2.0f},  // no run: walk however fast (5 / 1.4 clamped)
      {{"run"}, 0.35f, "run", 0.5f},   // no walk: run from 0.3 m/s on (0.35 / 4 clamped)
      {{"idle", "run"}, 0.2f, "idle", 1.0f},
      {{"idle", "walk", "run"}, 2.0f, "walk", 2.0f / 1.4f},  // below (1.4 + 4) / 2
      {{"idle", "walk", "run"}, 3.0f, "run", 0.75f},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << row.expected << " at " << row.speed);
    scene = Scene();
    SetUpCharacter(row.clips);
    Move({row.speed, 0, 0}, 3.0f);
    EXPECT_EQ(State().currentClip, row.expected);
    EXPECT_NEAR(RateOf(row.expected), row.rate, 1e-3f);
  }
}

TEST_F(CharacterAnimationTest, AOneShotSuspendsLocomotionUntilItsEnd) {
  SetUpCharacter({"idle", "walk"});
  scene.clips.push_back(Hold("wave", bone, 0.5f));
  Move({0, 0, 0}, 0.2f);
  ASSERT_EQ(State().currentClip, "idle");
  AnimationPlayParams once;
  once.loop = false;
  ASSERT_TRUE(scene.PlayAnimation("wave", once, character));
  Move({1.4f, 0, 0}, 0.3f);
  EXPECT_EQ(State().currentClip, "") << "the one-shot runs undisturbed";
  EXPECT_TRUE(std::isnan(RateOf("walk")));
  Move({1.4f, 0, 0}, 0.3f);
  EXPECT_EQ(State().currentClip, "walk") << "locomotion starts again after the one-shot's end";
}

TEST_F(CharacterAnimationTest, NothingChangesForAZeroFrameTimeATeleportOrABadPosition) {
  SetUpCharacter({"idle", "walk"});
  Move({1.4f, 0, 0}, 1.0f);
  const CharacterAnimation before = State();
  scene.UpdateCharacterAnimations(0.0f);
  scene.UpdateCharacterAnimations(std::numeric_limits<float>::quiet_NaN());
  EXPECT_EQ(State().lastPosition, before.lastPosition);
  EXPECT_EQ(State().smoothedSpeed, before.smoothedSpeed);

  // 100 m in one frame: a teleport, the speed and clip stay.
  scene.registry.Get<Transform>(character).position.x += 100.0f;
  scene.UpdateWorldTransforms();
  scene.UpdateCharacterAnimations(0.05f);
  EXPECT_EQ(State().smoothedSpeed, before.smoothedSpeed);
  EXPECT_EQ(State().currentClip, "walk");

  // A NaN position is a teleport too, and is not kept as the last position: the speed stays a
  // number and the next real position is measured from the last good one.
  const glm::vec3 good = State().lastPosition;
  scene.registry.Get<Transform>(character).position.x = std::numeric_limits<float>::quiet_NaN();
  scene.UpdateWorldTransforms();
  scene.UpdateCharacterAnimations(0.05f);
  EXPECT_EQ(State().lastPosition, good);
  scene.registry.Get<Transform>(character).position = good;
  scene.UpdateWorldTransforms();
  scene.UpdateCharacterAnimations(0.05f);
  EXPECT_TRUE(std::isfinite(State().smoothedSpeed));
}

}  // namespace
}  // namespace qv
