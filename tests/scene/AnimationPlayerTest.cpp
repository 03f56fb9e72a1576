// The animation player: sampling channels, starting and stopping clips, cross-fades, blending
// with the rest pose, morph weights and root motion.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <glm/gtc/quaternion.hpp>

#include "scene/Scene.h"

namespace qv {
namespace {

// Builds small clips in memory, applies them to entities in a bare Scene and compares the
// resulting poses, weights and playheads with values worked out by hand. Free helpers assemble
// channels and clips, and the fixture gives each test a fresh scene with lookups for playbacks and
// positions. The sampling tests call a channel directly. The fixture tests start clips through
// PlayAnimation or write scene.playbacks themselves, and UpdateAnimations then advances time and
// weights and writes the blended pose. Weights and targets can be checked right after a play call,
// but a position means something only after an update.
constexpr float kNan = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// Needs one value per time, with times ascending (equal neighbours are allowed). It fills only the
// vec4 list, so morph channels, which use weightValues and weightsPerKey, are put together by hand
// in their tests.
AnimationChannel Channel(Entity target, ChannelPath path, std::vector<float> times, std::vector<glm::vec4> values) {
  AnimationChannel c;
  c.target = target;
  c.path = path;
  c.times = std::move(times);
  c.values = std::move(values);
  return c;
}

/// A translation channel moving x from 0 at t = 0 to `x1` at t = 1.
AnimationChannel MoveX(Entity target, float x1) {
  // At speed 1 and full weight the position reads back the playhead: with x1 = 1, a time of 0.75
  // gives x = 0.75.
  return Channel(target, ChannelPath::Translation, {0.0f, 1.0f}, {{0, 0, 0, 1}, {x1, 0, 0, 1}});
}

/// A translation channel holding `x` for one second.
AnimationChannel HoldX(Entity target, float x) {
  // Two equal keys instead of one, because the second key's time is what gives the clip a duration
  // of 1. With a single key at 0 the duration would be 0 and the playhead would never wrap.
  return Channel(target, ChannelPath::Translation, {0.0f, 1.0f}, {{x, 0, 0, 1}, {x, 0, 0, 1}});
}

// Derives the fields a clip needs beyond its channels: the duration is the latest key time over
// all channels, and the root channel is the first one that animates a translation. A clip without
// a translation channel keeps a negative rootChannel.
AnimationClip Clip(std::string name, std::vector<AnimationChannel> channels) {
  AnimationClip clip;
  clip.name = std::move(name);
  // Must run before the channels are moved into the clip below, since the move leaves the
  // parameter without dependable content.
  for (const AnimationChannel& c : channels)
    if (!c.times.empty()) clip.duration = std::max(clip.duration, c.times.back());
  clip.channels = std::move(channels);
  // The loop condition ends the search at the first hit, so later translation channels cannot
  // replace it.
  for (size_t i = 0; i < clip.channels.size() && clip.rootChannel < 0; ++i)
    if (clip.channels[i].path == ChannelPath::Translation) clip.rootChannel = static_cast<int>(i);
  return clip;
}

// Key values are stored x, y, z, w, while glm::quat's four-float constructor takes w first. Naming
// the members avoids mixing the two orders.
glm::vec4 Quat(const glm::quat& q) { return {q.x, q.y, q.z, q.w}; }

// The defaults describe a plain looping play at normal speed with no fade and no root motion, so a
// test spells out only what it is about.
AnimationPlayParams Params(bool loop = true, float speed = 1.0f, float fade = 0.0f, bool rootMotion = false) {
  AnimationPlayParams p;
  p.loop = loop;
  p.speed = speed;
  p.fadeTime = fade;
  p.rootMotion = rootMotion;
  return p;
}

struct AnimationPlayerTest : ::testing::Test {
  Entity Make(const std::string& name, glm::vec3 position = glm::vec3(0.0f), Entity parent = kNullEntity) {
    Transform t;
    t.position = position;
    const Entity e = scene.CreateEntity(name, t);
    // Parent is added only for a real parent; a root entity has no such component at all.
    if (!IsNull(parent)) scene.registry.Emplace<Parent>(e, parent);
    return e;
  }
  // Returns the first playback whose clip has this name, or null once the playback is gone. The
  // pointer goes into scene.playbacks, which playing and updating can change, so tests look it up
  // again each time and don't keep it.
  const AnimationPlayback* Playback(const std::string& name) const {
    for (const AnimationPlayback& p : scene.playbacks)
      if (scene.clips[p.clip].name == name) return &p;
    return nullptr;
  }
  glm::vec3 Position(Entity e) const { return scene.registry.Get<Transform>(e).position; }

  Scene scene;
};

TEST(AnimationSampling, ChannelValuesAtTimes) {
  // Two keys share t = 2, which makes an interval of length zero in the middle. Time 3 then lies
  // halfway between the second of them and the last key: (10, 10, 10) and (20, 0, 0) give (15, 5,
  // 5).
  AnimationChannel linear = Channel(kNullEntity, ChannelPath::Translation, {1.0f, 2.0f, 2.0f, 4.0f},
                                    {{0, 0, 0, 1}, {2, 4, 6, 1}, {10, 10, 10, 1}, {20, 0, 0, 1}});
  AnimationChannel step = linear;
  step.step = true;
  struct Row {
    const AnimationChannel* channel;
    float time;
    glm::vec4 expected;
  };
  const Row rows[] = {
      {&linear, 0.0f, {0, 0, 0, 1}},     // before the first key: the first value
      {&linear, 1.5f, {1, 2, 3, 1}},     // halfway
      {&linear, 2.0f, {10, 10, 10, 1}},  // a zero interval: the later key, no division by zero
      {&linear, 3.0f, {15, 5, 5, 1}},   {&linear, 9.0f, {20, 0, 0, 1}},  // after the last key: the last value
      {&step, 1.9f, {0, 0, 0, 1}},                                       // step: the key before
      {&step, 3.9f, {10, 10, 10, 1}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << (row.channel->step ? "step " : "linear ") << row.time);
    const glm::vec4 v = row.channel->Sample(row.time);
    for (int i = 0; i < 4; ++i) EXPECT_NEAR(v[i], row.expected[i], 1e-5f);
  }
  // A channel without keys answers zero; there is no first or last value to fall back on.
  EXPECT_EQ(AnimationChannel{}.Sample(0.5f), glm::vec4(0.0f));
  // The index is that of the first key strictly after the time. At 2 both keys at that time are
  // passed, giving 3; past the end it is the key count, which is not a valid index, so callers
  // must handle it.
  EXPECT_EQ(KeyIndexAfter(linear.times, 2.0f), 3u);
  EXPECT_EQ(KeyIndexAfter(linear.times, 5.0f), 4u);
  EXPECT_EQ(KeyIndexAfter(linear.times, 0.0f), 0u);
}

TEST(AnimationSampling, RotationsTakeTheShorterArcAndAreNotRenormalised) {
  const glm::quat a = glm::angleAxis(0.2f, glm::vec3(0, 1, 0));
  const glm::quat b = glm::angleAxis(1.0f, glm::vec3(0, 1, 0));
  // The second key stored in the opposite hemisphere: still the 0.8 rad arc, not the long way.
  AnimationChannel c = Channel(kNullEntity, ChannelPath::Rotation, {0, 1}, {Quat(a), -Quat(b)});
  const glm::vec4 mid = c.Sample(0.5f);
  // Both keys turn about y, so the middle is (0.2 + 1.0) / 2 = 0.6 rad. Comparing the components
  // with their signs also fixes the result to the first key's hemisphere.
  const glm::quat expected = glm::angleAxis(0.6f, glm::vec3(0, 1, 0));
  for (int i = 0; i < 4; ++i) EXPECT_NEAR(mid[i], Quat(expected)[i], 1e-5f);

  // Nearly equal keys blend component-wise, and the result keeps its length.
  AnimationChannel close = Channel(kNullEntity, ChannelPath::Rotation, {0, 1}, {{0, 0, 0, 2}, {0, 0, 0, 2}});
  // Quaternions of length 2 make this visible: a normalising sampler would return w = 1.
  EXPECT_EQ(close.Sample(0.5f), glm::vec4(0, 0, 0, 2));
}

TEST(AnimationSampling, ANanPlayheadReadsOnlyKeysInsideTheLists) {
  // Without the guard the search answers "after every key" and the blend reads values[3].
  AnimationChannel c =
      Channel(kNullEntity, ChannelPath::Translation, {0, 1, 2}, {{0, 0, 0, 1}, {1, 0, 0, 1}, {2, 0, 0, 1}});
  (void)c.Sample(kNan);
  AnimationChannel one = Channel(kNullEntity, ChannelPath::Translation, {0}, {{4, 0, 0, 1}});
  EXPECT_EQ(one.Sample(kNan), glm::vec4(4, 0, 0, 1)) << "a single key is the value at every time";
  AnimationChannel weights;
  // Morph keys lie flat in one list: key k starts at k * weightsPerKey. At 1.5 the blend is
  // halfway between key 1 (1, 1) and key 2 (2, 2).
  weights.path = ChannelPath::MorphWeights;
  weights.times = {0, 1, 2};
  weights.weightsPerKey = 2;
  weights.weightValues = {0, 0, 1, 1, 2, 2};
  std::vector<float> out;
  weights.SampleWeights(kNan, out);
  // For NaN only the size is checked; which of the keys answers is left open. The point is that
  // the output is sized and the read stays within the list.
  EXPECT_EQ(out.size(), 2u);
  weights.SampleWeights(1.5f, out);
  EXPECT_EQ(out, (std::vector<float>{1.5f, 1.5f}));
  weights.step = true;
  weights.SampleWeights(1.5f, out);
  EXPECT_EQ(out, (std::vector<float>{1.0f, 1.0f}));
  weights.SampleWeights(7.0f, out);
  EXPECT_EQ(out, (std::vector<float>{2.0f, 2.0f}));
  weights.times = {0};
  weights.weightValues = {3, 4};
  weights.SampleWeights(kNan, out);
  EXPECT_EQ(out, (std::vector<float>{3.0f, 4.0f}));
}

TEST_F(AnimationPlayerTest, CrossFadeOverHalfASecondMovesBothWeightsTwoPerSecond) {
  const Entity bone = Make("Bone");
  scene.clips = {Clip("A", {HoldX(bone, 1)}), Clip("B", {HoldX(bone, 3)})};
  ASSERT_TRUE(scene.PlayAnimation("A", Params(), bone));
  scene.UpdateAnimations(0.1f);
  // A play without a fade starts at full weight, so there is no fade-in to wait for.
  EXPECT_EQ(Playback("A")->weight, 1.0f);
  ASSERT_TRUE(scene.PlayAnimation("B", Params(true, 1, 0.5f), bone));
  // Starting B only retargets A; its weight moves in the updates. That is why A keeps its playback
  // while it fades.
  EXPECT_EQ(Playback("A")->targetWeight, 0.0f);
  EXPECT_EQ(Playback("B")->weight, 0.0f);
  scene.UpdateAnimations(0.25f);
  EXPECT_NEAR(Playback("A")->weight, 0.5f, 1e-6f);
  EXPECT_NEAR(Playback("B")->weight, 0.5f, 1e-6f);
  // Both weights have moved by 0.25 / 0.5 = 0.5, so x = 0.5 * 1 + 0.5 * 3 = 2.
  EXPECT_NEAR(Position(bone).x, 2.0f, 1e-5f);
  EXPECT_FALSE(scene.IsAnimationPlaying("A", bone)) << "fading out counts as stopped";
  scene.UpdateAnimations(0.25f);
  EXPECT_EQ(Playback("A"), nullptr) << "removed once faded out";
  EXPECT_EQ(Playback("B")->weight, 1.0f);
  EXPECT_NEAR(Position(bone).x, 3.0f, 1e-5f);

  // And back: A rises from 0 while B falls, at the same rates.
  ASSERT_TRUE(scene.PlayAnimation("A", Params(true, 1, 0.5f), bone));
  // A's old playback was removed, so this one starts at 0. The rate is again 1 / 0.5 = 2 per
  // second: 0.125 s moves each weight by 0.25.
  scene.UpdateAnimations(0.125f);
  EXPECT_NEAR(Playback("A")->weight, 0.25f, 1e-6f);
  EXPECT_NEAR(Playback("B")->weight, 0.75f, 1e-6f);
}

TEST_F(AnimationPlayerTest, WithoutAFadeTheOtherClipIsGoneAtTheNextUpdate) {
  const Entity bone = Make("Bone");
  scene.clips = {Clip("A", {HoldX(bone, 1)}), Clip("B", {HoldX(bone, 3)})};
  scene.PlayAnimation("A", Params(), bone);
  scene.UpdateAnimations(0.1f);
  scene.PlayAnimation("B", Params(), bone);
  EXPECT_EQ(Playback("B")->weight, 1.0f);
  scene.UpdateAnimations(0.1f);
  EXPECT_EQ(Playback("A"), nullptr);
  // Exact equality: any weight left on A would pull x below 3.
  EXPECT_EQ(Position(bone).x, 3.0f);
}

TEST_F(AnimationPlayerTest, ReplayRestartsAOneShotAndContinuesALoop) {
  const Entity bone = Make("Bone");
  scene.clips = {Clip("Wave", {MoveX(bone, 1)})};
  scene.PlayAnimation("Wave", Params(true), bone);
  scene.UpdateAnimations(0.4f);
  scene.PlayAnimation("Wave", Params(true, 2.0f), bone);
  // The loop keeps its playhead but takes the new speed; jumping back to 0 would show as a hitch
  // when a script repeats the call every frame.
  EXPECT_FLOAT_EQ(Playback("Wave")->time, 0.4f);
  EXPECT_EQ(Playback("Wave")->speed, 2.0f);
  scene.PlayAnimation("Wave", Params(false), bone);
  // Asking for a one-shot means playing it from the start, even though the same clip was looping
  // at 0.4.
  EXPECT_EQ(Playback("Wave")->time, 0.0f);
  EXPECT_FALSE(Playback("Wave")->loop);
  EXPECT_EQ(scene.playbacks.size(), 1u) << "one playback per clip";

  // A clip fading out that is played again fades back in from the weight it has.
  scene.StopAnimation("Wave", 1.0f, bone);
  // The stop fades over 1 s, so a quarter second leaves 1 - 0.25 = 0.75. The replay must take up
  // that weight, as starting again from 0 would make the pose jump.
  scene.UpdateAnimations(0.25f);
  scene.PlayAnimation("Wave", Params(true, 1, 1.0f), bone);
  EXPECT_NEAR(Playback("Wave")->weight, 0.75f, 1e-6f);
  EXPECT_EQ(Playback("Wave")->targetWeight, 1.0f);
}

TEST_F(AnimationPlayerTest, NamesPickTheLaterClipThatAppliesToTheEntity) {
  const Entity root = Make("Root");
  const Entity arm = Make("Arm", {}, root);
  const Entity other = Make("Other");
  // Clips 0 and 1 share a name and a target, while clip 2 shares only the name. Playing from the
  // root must skip clip 2, which drives an unrelated entity, and take clip 1 as the later of the
  // two left.
  scene.clips = {Clip("Idle", {HoldX(arm, 1)}), Clip("Idle", {HoldX(arm, 2)}), Clip("Idle", {HoldX(other, 5)})};
  ASSERT_TRUE(scene.PlayAnimation("Idle", Params(), root)) << "an ancestor of the animated entity";
  ASSERT_EQ(scene.playbacks.size(), 1u);
  EXPECT_EQ(scene.playbacks[0].clip, 1);
  EXPECT_FALSE(scene.PlayAnimation("Missing", Params(), root));
  EXPECT_FALSE(scene.PlayAnimation("Idle", Params(), Make("Stranger")));
  EXPECT_EQ(scene.playbacks.size(), 1u) << "a refused play changes nothing";
  // Started through the root, yet also found when asking about the arm that the clip moves.
  EXPECT_TRUE(scene.IsAnimationPlaying("Idle", arm));
  EXPECT_FALSE(scene.IsAnimationPlaying("Idle", other));
  ASSERT_TRUE(scene.PlayAnimation("Idle", Params(), kNullEntity));
  EXPECT_EQ(scene.playbacks.back().clip, 2) << "null: the last clip of the name";

  // A clip whose channels' entities are all gone applies to nothing.
  scene.registry.Destroy(arm);
  EXPECT_FALSE(scene.ClipTargets(scene.clips[0], root));
}

TEST_F(AnimationPlayerTest, PlayheadsWrapClampAndHold) {
  const Entity a = Make("A"), b = Make("B"), c = Make("C");
  // A single key at 0 gives a clip of duration 0, for which wrapping by the duration has no
  // meaning.
  AnimationClip still = Clip("Still", {Channel(c, ChannelPath::Translation, {0.0f}, {{7, 0, 0, 1}})});
  scene.clips = {Clip("Back", {MoveX(a, 1)}), Clip("Once", {MoveX(b, 2)}), still};
  // Each clip moves its own entity, so starting one does not stop the others.
  scene.PlayAnimation("Back", Params(true, -1.0f), a);
  scene.PlayAnimation("Once", Params(false), b);
  scene.PlayAnimation("Still", Params(true), c);
  scene.UpdateAnimations(0.25f);
  EXPECT_NEAR(Playback("Back")->time, 0.75f, 1e-6f) << "negative speed wraps into [0, duration)";
  EXPECT_NEAR(Position(a).x, 0.75f, 1e-5f);
  // Back goes from 0.75 to -0.25 and wraps to 0.75 again. Once would reach 1.25 and is clamped to
  // 1, where x is 2.
  scene.UpdateAnimations(1.0f);
  EXPECT_NEAR(Playback("Back")->time, 0.75f, 1e-5f);
  EXPECT_EQ(Playback("Once")->time, 1.0f) << "a one-shot is clamped at its end";
  // A finished one-shot no longer counts as playing, but its playback stays in the list; that is
  // what keeps the pose held.
  EXPECT_FALSE(scene.IsAnimationPlaying("Once", b));
  EXPECT_EQ(Position(b).x, 2.0f) << "and holds its last pose";
  scene.UpdateAnimations(1.0f);
  EXPECT_NE(Playback("Once"), nullptr);
  EXPECT_EQ(Position(b).x, 2.0f);
  // The three updates simply add up: 0.25 + 1 + 1.
  EXPECT_EQ(Playback("Still")->time, 2.25f) << "duration 0: the time neither wraps nor clamps";
  EXPECT_TRUE(scene.IsAnimationPlaying("Still", c));
}

TEST_F(AnimationPlayerTest, BadNumbersArePlayedSafely) {
  const Entity bone = Make("Bone");
  scene.clips = {Clip("A", {MoveX(bone, 1)}), Clip("B", {MoveX(bone, 2)})};
  ASSERT_TRUE(scene.PlayAnimation("A", Params(true, kNan, kInf), bone));
  EXPECT_EQ(Playback("A")->speed, 1.0f);
  EXPECT_EQ(Playback("A")->weight, 1.0f) << "an infinite fade counts as none";
  ASSERT_TRUE(scene.PlayAnimation("B", Params(true, kInf, kNan), bone));
  EXPECT_EQ(Playback("B")->speed, 1.0f);
  // The NaN fade counts as no fade, so A drops to 0 at once instead of taking on a NaN weight that
  // no later update could repair.
  EXPECT_EQ(Playback("A")->weight, 0.0f);
  // The only step that counts: B stands at 0.5 and x = 2 * 0.5 = 1. Adding a NaN dt would spoil
  // the playhead for good.
  scene.UpdateAnimations(0.5f);
  scene.UpdateAnimations(kNan);
  scene.UpdateAnimations(-kInf);
  EXPECT_EQ(Playback("B")->time, 0.5f) << "a dt that is not finite is ignored";
  EXPECT_EQ(Position(bone).x, 1.0f);
}

TEST_F(AnimationPlayerTest, PartialWeightFillsInFromTheRestPose) {
  const Entity rested = Make("Rested", {0, 4, 0});
  const Entity bare = Make("Bare", {0, 4, 0});
  RestPose rest;
  rest.position = {0, 4, 0};
  rest.scale = glm::vec3(2.0f);
  scene.registry.Emplace<RestPose>(rested, rest);
  auto clipFor = [](Entity e) {
    return Clip("Lift", {Channel(e, ChannelPath::Translation, {0}, {{8, 0, 0, 1}}),
                         Channel(e, ChannelPath::Scale, {0}, {{1, 1, 1, 1}})});
  };
  scene.clips = {clipFor(rested), clipFor(bare)};
  // Playbacks are written directly so that weight and target are both 0.25; the update then has no
  // fade to advance and the share stays fixed.
  scene.playbacks = {AnimationPlayback{0, 0, 1, true, 0.25f, 0.25f, 0, false},
                     AnimationPlayback{1, 0, 1, true, 0.25f, 0.25f, 0, false}};
  // A zero dt leaves the playheads alone but still evaluates and writes the pose.
  scene.UpdateAnimations(0.0f);
  // x = 0.25 * 8 and y = 0.75 * 4. The scale follows the same rule: 0.25 * 1 + 0.75 * 2 = 1.75.
  EXPECT_EQ(Position(rested), glm::vec3(2, 3, 0)) << "0.25 animated + 0.75 rest";
  EXPECT_EQ(scene.registry.Get<Transform>(rested).scale, glm::vec3(1.75f));
  EXPECT_EQ(Position(bare), glm::vec3(8, 0, 0)) << "without a rest pose: the animated value";
}

TEST_F(AnimationPlayerTest, RotationsInOppositeHemispheresBlendWithoutFlipping) {
  const Entity bone = Make("Bone");
  const glm::quat a = glm::angleAxis(0.4f, glm::vec3(0, 0, 1));
  const glm::quat b = glm::angleAxis(0.8f, glm::vec3(0, 0, 1));
  scene.clips = {Clip("A", {Channel(bone, ChannelPath::Rotation, {0}, {Quat(a)})}),
                 Clip("B", {Channel(bone, ChannelPath::Rotation, {0}, {-Quat(b)})})};
  // Two half weights add up to 1, so no rest pose enters. -Quat(b) is the same rotation as b, but
  // summed with its sign unchanged it would nearly cancel a instead of giving 0.6 rad.
  scene.playbacks = {AnimationPlayback{0, 0, 1, true, 0.5f, 0.5f, 0, false},
                     AnimationPlayback{1, 0, 1, true, 0.5f, 0.5f, 0, false}};
  scene.UpdateAnimations(0.0f);
  const glm::quat result = scene.registry.Get<Transform>(bone).rotation;
  // The absolute value accepts q and -q, which are the same rotation.
  EXPECT_NEAR(std::abs(glm::dot(result, glm::angleAxis(0.6f, glm::vec3(0, 0, 1)))), 1.0f, 1e-5f);
  // The blended rotation must be of unit length, unlike a single channel's sample, which keeps the
  // length of its keys.
  EXPECT_NEAR(glm::length(result), 1.0f, 1e-6f);
}

TEST_F(AnimationPlayerTest, MorphWeightsAreNotRenormalisedBelowFullWeightAndAverageAbove) {
  const Entity face = Make("Face");
  MorphWeights morph;
  morph.defaults = {0.1f, 0.1f, 0.1f};
  // NaN marks a weight without an override, and the list may be shorter than the defaults: only
  // index 1 is overridden here.
  morph.overrides = {kNan, 0.9f};
  scene.registry.Emplace<MorphWeights>(face, morph);
  auto weights = [&](std::vector<float> values) {
    AnimationChannel c;
    c.target = face;
    c.path = ChannelPath::MorphWeights;
    c.times = {0};
    // The channel drives two of the three weights, so the third must come through untouched.
    c.weightsPerKey = 2;
    c.weightValues = std::move(values);
    return c;
  };
  scene.clips = {Clip("Smile", {weights({0.8f, 0.4f})}), Clip("Frown", {weights({0.2f, 0.0f})})};
  scene.playbacks = {AnimationPlayback{0, 0, 1, true, 0.5f, 0.5f, 0, false}};
  scene.UpdateAnimations(0.0f);
  const MorphWeights& result = scene.registry.Get<MorphWeights>(face);
  // 0.5 * 0.8 and 0.5 * 0.4. The missing half is not filled from the old 0.1 values, which would
  // give 0.45 and 0.25.
  EXPECT_EQ(result.defaults, (std::vector<float>{0.4f, 0.2f, 0.1f})) << "half strength; the third is not animated";
  EXPECT_EQ(result.Weight(1), 0.9f) << "a script's override still wins";

  scene.playbacks = {AnimationPlayback{0, 0, 1, true, 1, 1, 0, false},
                     AnimationPlayback{1, 0, 1, true, 1, 1, 0, false}};
  scene.UpdateAnimations(0.0f);
  // The weights sum to 2 and are divided out: (0.8 + 0.2) / 2 = 0.5 and (0.4 + 0) / 2 = 0.2.
  EXPECT_NEAR(result.defaults[0], 0.5f, 1e-6f);
  EXPECT_NEAR(result.defaults[1], 0.2f, 1e-6f);

  // An entity without MorphWeights gets one.
  const Entity bare = Make("Bare");
  scene.clips[0].channels[0].target = bare;
  scene.playbacks = {AnimationPlayback{0, 0, 1, true, 1, 1, 0, false}};
  scene.UpdateAnimations(0.0f);
  // The new component is sized by the channel, two weights, at full strength.
  EXPECT_EQ(scene.registry.Get<MorphWeights>(bare).defaults, (std::vector<float>{0.8f, 0.4f}));
}

TEST_F(AnimationPlayerTest, RootMotionMovesTheRootThroughTheParentAndPinsTheBone) {
  // The hips walk 2 m along their parent's x over one second; the parent is turned a quarter
  // turn about y, so the walk goes along world -z.
  const Entity root = Make("Root", {10, 0, 0});
  scene.registry.Get<Transform>(root).rotation = glm::angleAxis(glm::radians(90.0f), glm::vec3(0, 1, 0));
  const Entity hips = Make("Hips", {0, 1, 0}, root);
  // The translation channel comes first and becomes the root channel; the rotation channel holds
  // the identity.
  scene.clips = {Clip("Walk", {Channel(hips, ChannelPath::Translation, {0, 1}, {{0, 1, 0, 1}, {2, 1.5f, 0, 1}}),
                               Channel(hips, ChannelPath::Rotation, {0}, {{0, 0, 0, 1}})})};
  ASSERT_TRUE(scene.PlayAnimation("Walk", Params(true, 1, 0, true), hips));
  scene.UpdateAnimations(0.25f);
  EXPECT_NEAR(Position(root).x, 10.0f, 1e-5f);
  // A quarter of the 2 m walk is 0.5 m. It moves the root, while the height goes to the bone: 1 +
  // 0.25 * 0.5 = 1.125.
  EXPECT_NEAR(Position(root).z, -0.5f, 1e-5f);
  EXPECT_NEAR(Position(hips).x, 0.0f, 1e-6f) << "the bone keeps its horizontal start";
  EXPECT_NEAR(Position(hips).y, 1.125f, 1e-6f) << "its height is animated";
  // Across the loop's end the delta runs to the end and on from the start: 0.75 + 0.25 s.
  scene.UpdateAnimations(1.0f);
  // 1.25 s of walking in total is 2.5 m. The playhead is back at 0.25, so comparing only its old
  // and new positions would give no movement at all.
  EXPECT_NEAR(Position(root).z, -2.5f, 1e-4f);

  // Without a parent the root is the bone itself: only its horizontal position is pinned.
  const Entity lone = Make("Lone", {5, 0, 5});
  scene.clips.push_back(Clip("Slide", {MoveX(lone, 3)}));
  ASSERT_TRUE(scene.PlayAnimation("Slide", Params(true, 1, 0, true), lone));
  scene.UpdateAnimations(0.5f);
  // Unpinned, the clip would put x at 1.5 here. The starting position (5, 0, 5) is not kept
  // either, because the channel's first key replaces it.
  EXPECT_EQ(Position(lone), glm::vec3(0, 0, 0)) << "pinned to the first key (0, 0, 0)";
}

}  // namespace
}  // namespace qv
