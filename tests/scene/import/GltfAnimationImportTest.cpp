// Skins and animation clips imported from glTF, and the clips a level plays by itself.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "scene/Scene.h"
#include "scene/import/SceneLoading.h"
#include "tests/support/CaptureStderr.h"
#include "tests/support/GltfWriter.h"
#include "tests/support/TempDir.h"

namespace qv {
namespace {

using test::GltfWriter;
using Form = GltfWriter::Form;
using nlohmann::json;

// Each test builds a glTF document with GltfWriter, loads it from a temporary folder and inspects
// the resulting scene: skins, clips, rest poses and playbacks. Most use the shared RigFile
// document, whose key values are chosen so that a wrong element or key shows in the number read
// back. The fixture's Load has to come before any lookup, since it fills the scene and the log
// that the tests search. Loading a level also starts its clips unless the scene's extras turn
// autoplay off, so playback state exists before a test advances time.
size_t Occurrences(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// The matrix is stored column by column, so the x translation is element 12, which glm reads as
// [3][0].
std::vector<float> Matrix(float translationX) { return {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, translationX, 0, 0, 1}; }

/// A rig (Rig > Shoulder > Hand), a skinned node whose skin also names a node outside the scene
/// and has inverse bind matrices for only two of its three joints, a node of a second scene,
/// and animations of every kind the importer reads.
struct RigFile {
  GltfWriter w;
  // These are node indices in the document, not entities; tests find the entities by name after
  // loading.
  int hand, shoulder, skinned, plain, other;

  RigFile() {
    // Children are added before their parents because a parent lists its children by index. The
    // false argument keeps a node from being a root of the scene.
    hand = w.AddNode({{"name", "Hand"}, {"translation", {1, 0, 0}}}, false);
    shoulder = w.AddNode({{"name", "Shoulder"}, {"translation", {0, 1, 0}}, {"children", {hand}}}, false);
    w.AddNode({{"name", "Rig"}, {"children", {shoulder}}});
    const int outside = w.AddNode({{"name", "Outside"}}, false);
    // Two matrices are joined into one accessor, with translations -1 and -2, so that the third
    // joint has none.
    std::vector<float> inverseBind = Matrix(-1);
    for (float v : Matrix(-2)) inverseBind.push_back(v);
    const int skin = w.AddSkin({shoulder, hand, outside}, inverseBind);
    // Three weights match the three values per key of the Morph clip below.
    skinned = w.AddNode({{"name", "Skinned"}, {"skin", skin}, {"weights", {0, 0, 0}}});
    plain = w.AddNode({{"name", "Plain"}, {"skin", w.AddSkin({hand})}});
    other = w.AddNode({{"name", "Other"}}, false);
    // The second scene owns this node, so loading the first one creates no entity for it.
    w.Append("scenes", {{"nodes", {other}}});

    // 0 "Wave": the hand's translation, then the shoulder's (the root channel, as the parent),
    // whose second key comes from a sparse substitution, and a step rotation.
    const int wave = w.AddAnimation("Wave");
    w.AddChannel(wave, hand, "translation", {0, 1}, {1, 0, 0, 2, 0, 0}, "VEC3");
    // The 9s are placeholders for key 1 that the sparse entry replaces with (0, 3, 0); a 9 in the
    // imported clip would mean that the substitution was skipped.
    const int values = w.AddFloats({0, 1.5f, 0, 9, 9, 9}, "VEC3");
    const std::vector<uint32_t> sparseIndex = {1};
    const std::vector<float> sparseValue = {0, 3, 0};
    w.doc["accessors"][values]["sparse"] = {
        {"count", 1},
        {"indices", {{"bufferView", w.AddView(sparseIndex.data(), 4)}, {"componentType", GltfWriter::kUnsignedInt}}},
        {"values", {{"bufferView", w.AddView(sparseValue.data(), 12)}}}};
    // This channel ends at 0.5 s while the others in the clip run to 1 s, so the clip's duration
    // has to come from the longest channel.
    w.AddChannel(wave, shoulder, "translation", w.AddFloats({0, 0.5f}, "SCALAR"), values);
    w.AddChannel(wave, shoulder, "rotation", {0, 1}, {0, 0, 0, 1, 0, 0, 1, 0}, "VEC4", "STEP");
    // 1: only a node of the other scene: dropped.
    w.AddChannel(w.AddAnimation(), other, "translation", {0}, {1, 1, 1}, "VEC3");
    // Every clip animates entities of its own, so that autoplay fades none of them out.
    // 2: unnamed, a cubic-spline rotation of 4 keys: in-tangent, value, out-tangent per key.
    const int cubic = w.AddAnimation();
    // Component c of element e holds e * 10 + c, so a value tells where it came from: 71 is
    // component 1 of element 7.
    std::vector<float> spline;
    for (int e = 0; e < 12; ++e) {
      for (int c = 0; c < 4; ++c) spline.push_back(static_cast<float>(e * 10 + c));
    }
    w.AddChannel(cubic, plain, "rotation", {0, 1, 2, 3}, spline, "VEC4", "CUBICSPLINE");
    // 3 "Morph": 10 keys of 3 weights, linear (30 values) and cubic (90 values).
    const int morph = w.AddAnimation("Morph");
    // Each weight value equals its own index. Ten keys of three weights take 30 values when linear
    // and 90 when cubic, because every key also has an in-tangent and an out-tangent.
    std::vector<float> times, linear, cubicWeights;
    for (int k = 0; k < 10; ++k) times.push_back(0.1f * static_cast<float>(k));
    for (int i = 0; i < 30; ++i) linear.push_back(static_cast<float>(i));
    for (int i = 0; i < 90; ++i) cubicWeights.push_back(static_cast<float>(i));
    w.AddChannel(morph, skinned, "weights", times, linear, "SCALAR");
    w.AddChannel(morph, skinned, "weights", times, cubicWeights, "SCALAR", "CUBICSPLINE");
  }
};

struct AnimationImportTest : ::testing::Test {
  /// Writes the file and loads it as a level; the log is kept in `log`.
  void Load(const GltfWriter& w, const char* name = "rig.gltf") {
    test::CaptureStderr err;
    // A failed assertion returns from this helper only: the test itself goes on, with the log not
    // updated.
    ASSERT_TRUE(LoadLevel(scene, w.Write(dir / name, Form::GltfWithBin).string()));
    log = err.Text();
  }
  // Gives the first clip of that name, or null. The pointer refers into scene.clips, so do not
  // keep it across a load that adds clips.
  const AnimationClip* ClipNamed(const std::string& name) const {
    for (const AnimationClip& clip : scene.clips)
      if (clip.name == name) return &clip;
    return nullptr;
  }
  Entity Find(const char* name) const { return scene.FindEntity(name); }

  test::TempDir dir;
  Scene scene;
  std::string log;
};

TEST_F(AnimationImportTest, SkinsNameTheirJointEntitiesAndInverseBindMatrices) {
  RigFile rig;
  Load(rig.w);
  const Skin* skin = scene.registry.TryGet<Skin>(Find("Skinned"));
  ASSERT_NE(skin, nullptr);
  ASSERT_EQ(skin->joints.size(), 3u);
  EXPECT_EQ(skin->joints[0], Find("Shoulder"));
  EXPECT_EQ(skin->joints[1], Find("Hand"));
  // The missing joint keeps its slot as a null entity, so the joints after it would still line up
  // with their matrices.
  EXPECT_TRUE(IsNull(skin->joints[2])) << "a joint outside the scene made no entity";
  ASSERT_EQ(skin->inverseBindMatrices.size(), 3u);
  EXPECT_EQ(skin->inverseBindMatrices[0][3][0], -1.0f);
  EXPECT_EQ(skin->inverseBindMatrices[1][3][0], -2.0f);
  EXPECT_EQ(skin->inverseBindMatrices[2], glm::mat4(1.0f)) << "past a short accessor: identity";
  const Skin* plain = scene.registry.TryGet<Skin>(Find("Plain"));
  ASSERT_NE(plain, nullptr);
  EXPECT_EQ(plain->inverseBindMatrices, std::vector<glm::mat4>{glm::mat4(1.0f)}) << "no accessor: identity";
}

TEST_F(AnimationImportTest, ASkinOfMoreThan128JointsWarnsOnceAndKeepsThemAll) {
  GltfWriter w;
  std::vector<int> joints;
  for (int i = 0; i < 130; ++i) joints.push_back(w.AddNode({{"name", "J" + std::to_string(i)}}));
  w.AddNode({{"name", "Big"}, {"skin", w.AddSkin(joints)}});
  Load(w);
  EXPECT_EQ(Occurrences(log, "Skin on 'Big' has 130 joints; only 128 are supported"), 1u) << log;
  EXPECT_EQ(scene.registry.Get<Skin>(Find("Big")).joints.size(), 130u);
  // The last joint lies past the supported 128, which shows that the list is not cut.
  EXPECT_EQ(scene.registry.Get<Skin>(Find("Big")).joints[129], Find("J129"));
}

TEST_F(AnimationImportTest, AnimationsBecomeClipsInFileOrder) {
  RigFile rig;
  Load(rig.w);
  ASSERT_EQ(scene.clips.size(), 3u) << "the other scene's animation is dropped";
  EXPECT_EQ(scene.clips[0].name, "Wave");
  // The name comes from the position in the file, which is 2, although the clip ends up at index
  // 1.
  EXPECT_EQ(scene.clips[1].name, "Animation2") << "counted before any clip was dropped";
  EXPECT_EQ(scene.clips[2].name, "Morph");

  const AnimationClip& wave = scene.clips[0];
  ASSERT_EQ(wave.channels.size(), 3u);
  EXPECT_EQ(wave.duration, 1.0f);
  // The root channel is an index into the clip's channels, not a node or an entity.
  EXPECT_EQ(wave.rootChannel, 1) << "the shoulder is the hand's parent";
  EXPECT_EQ(wave.channels[1].target, Find("Shoulder"));
  EXPECT_EQ(wave.channels[1].times, (std::vector<float>{0, 0.5f}));
  // A three-component value is stored in a vec4 whose last component is 1.
  EXPECT_EQ(wave.channels[1].values[1], glm::vec4(0, 3, 0, 1)) << "sparse values replace their elements";
  EXPECT_FALSE(wave.channels[1].step);
  EXPECT_TRUE(wave.channels[2].step);
  EXPECT_EQ(wave.channels[2].values[1], glm::vec4(0, 0, 1, 0));

  const AnimationClip& cubic = scene.clips[1];
  EXPECT_EQ(cubic.rootChannel, -1) << "no translation channel";
  ASSERT_EQ(cubic.channels[0].values.size(), 4u);
  for (int k = 0; k < 4; ++k) {
    // Only the middle element of each key's three is kept, without the tangents: key 2 reads
    // element 7, which holds 70 to 73.
    const float element = static_cast<float>(3 * k + 1);
    EXPECT_EQ(cubic.channels[0].values[k],
              glm::vec4(element * 10, element * 10 + 1, element * 10 + 2, element * 10 + 3));
  }

  const AnimationClip& morph = scene.clips[2];
  for (const AnimationChannel& channel : morph.channels) {
    EXPECT_EQ(channel.weightsPerKey, 3);
    // Both channels end up with 10 keys x 3 weights, as the cubic one loses its 60 tangent values.
    ASSERT_EQ(channel.weightValues.size(), 30u);
  }
  // Index 5 is weight 2 of key 1.
  EXPECT_EQ(morph.channels[0].weightValues[5], 5.0f);
  // Cubic: key k's values sit at output element (3k + 1) x 3 + j.
  EXPECT_EQ(morph.channels[1].weightValues[0], 3.0f);
  // Key 2, weight 1 comes from element 7, so the expected value is 7 * 3 + 1 = 22.
  EXPECT_EQ(morph.channels[1].weightValues[3 * 2 + 1], static_cast<float>((3 * 2 + 1) * 3 + 1));
}

TEST_F(AnimationImportTest, EveryAnimatedEntityGetsOneRestPoseFromBeforeAnyPlayback) {
  RigFile rig;
  Load(rig.w);
  // Shoulder and Skinned are each the target of two channels but get a single rest pose.
  EXPECT_EQ(scene.registry.Count<RestPose>(), 4u) << "Hand, Shoulder, Plain and Skinned";
  const RestPose& shoulder = scene.registry.Get<RestPose>(Find("Shoulder"));
  EXPECT_EQ(shoulder.position, glm::vec3(0, 1, 0)) << "the node's own, not the first key (0, 1.5, 0)";
  EXPECT_EQ(scene.registry.Get<RestPose>(Find("Hand")).position, glm::vec3(1, 0, 0));
  // The level played its clips already; the rest pose is still the imported one.
  EXPECT_EQ(scene.playbacks.size(), 3u);
  // At 0.75 s the Wave clip has the hand at (1.75, 0, 0), so a rest pose taken from the moving
  // transform would differ.
  scene.UpdateAnimations(0.75f);
  EXPECT_EQ(scene.registry.Get<RestPose>(Find("Hand")).position, glm::vec3(1, 0, 0));
}

TEST_F(AnimationImportTest, BrokenChannelsAreLeftOutOrCut) {
  GltfWriter w;
  const int node = w.AddNode({{"name", "Box"}, {"translation", {0, 5, 0}}});
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // A time that is not a number and times that run backwards each reject the whole channel. It is
  // the clip's only one, so no clip is left either.
  w.AddChannel(w.AddAnimation("NanTimes"), node, "translation", {0, nan}, {1, 1, 1, 2, 2, 2}, "VEC3");
  w.AddChannel(w.AddAnimation("Backwards"), node, "translation", {1, 0}, {1, 1, 1, 2, 2, 2}, "VEC3");
  // Four keys, values for two.
  w.AddChannel(w.AddAnimation("Short"), node, "translation", {0, 1, 2, 3}, {1, 0, 0, 2, 0, 0}, "VEC3");
  // A rotation accessor without a buffer view reads zeros.
  const int zero = w.Append("accessors", {{"componentType", GltfWriter::kFloat}, {"count", 2}, {"type", "VEC4"}});
  w.AddChannel(w.AddAnimation("Zero"), node, "rotation", w.AddFloats({0, 1}, "SCALAR"), zero);
  // With autoplay off, only the clip started by hand below moves the box, which all these clips
  // target.
  w.doc["scenes"][0]["extras"] = {{"qv_autoplay", false}};
  Load(w);

  EXPECT_NE(log.find("Animation 'NanTimes'"), std::string::npos) << log;
  EXPECT_NE(log.find("Animation 'Backwards'"), std::string::npos) << log;
  EXPECT_EQ(ClipNamed("NanTimes"), nullptr);
  EXPECT_EQ(ClipNamed("Backwards"), nullptr);

  const AnimationClip* cut = ClipNamed("Short");
  ASSERT_NE(cut, nullptr);
  EXPECT_NE(log.find("Animation 'Short'"), std::string::npos) << log;
  EXPECT_EQ(cut->channels[0].times, (std::vector<float>{0, 1}));
  EXPECT_EQ(cut->channels[0].values.size(), 2u);
  EXPECT_EQ(cut->duration, 1.0f);

  const AnimationClip* zeros = ClipNamed("Zero");
  ASSERT_NE(zeros, nullptr);
  // The clip keeps the zeros as read; they become a usable rotation only when it is played.
  EXPECT_EQ(zeros->channels[0].values[0], glm::vec4(0.0f));
  EXPECT_TRUE(scene.playbacks.empty()) << "autoplay off";
  ASSERT_TRUE(scene.PlayAnimation("Zero", AnimationPlayParams{}, Find("Box")));
  scene.UpdateAnimations(0.5f);
  // An all-zero quaternion describes no rotation and cannot be normalised, so the identity is
  // used. The glm constructor takes w first.
  EXPECT_EQ(scene.registry.Get<Transform>(Find("Box")).rotation, glm::quat(1, 0, 0, 0)) << "played as identity";
}

TEST_F(AnimationImportTest, ALevelPlaysItsClipsAndAModelAppendsItsOwn) {
  RigFile rig;
  Load(rig.w);
  EXPECT_NE(log.find("3 animations"), std::string::npos) << log;
  ASSERT_EQ(scene.playbacks.size(), 3u);
  for (size_t i = 0; i < scene.playbacks.size(); ++i) {
    // Playbacks follow clip order, each looping at full weight.
    EXPECT_EQ(scene.playbacks[i].clip, static_cast<int>(i));
    EXPECT_TRUE(scene.playbacks[i].loop);
    EXPECT_EQ(scene.playbacks[i].weight, 1.0f);
  }
  scene.UpdateAnimations(0.25f);
  // Halfway between the keys at 0 s and 0.5 s, y is 1.5 + (3 - 1.5) * 0.5 = 2.25.
  EXPECT_EQ(scene.registry.Get<Transform>(Find("Shoulder")).position, glm::vec3(0, 2.25f, 0));

  GltfWriter model;
  const int arm = model.AddNode({{"name", "ModelArm"}});
  // The model's clip shares its name with a clip of the level, so the name alone cannot tell the
  // two apart.
  model.AddChannel(model.AddAnimation("Wave"), arm, "scale", {0, 1}, {1, 1, 1, 2, 2, 2}, "VEC3");
  const std::vector<Entity> roots =
      LoadModel(scene, model.Write(dir / "model.gltf", Form::GltfWithBin).string(), kNullEntity);
  ASSERT_EQ(roots.size(), 1u);
  ASSERT_EQ(scene.clips.size(), 4u);
  // The model's channel points at the entity made by this load.
  EXPECT_EQ(scene.clips[3].channels[0].target, roots[0]);
  EXPECT_EQ(scene.playbacks.size(), 3u) << "a model's clips wait to be played";
  // Passing the model's root selects its own "Wave", clip 3, over the level's clip 0.
  ASSERT_TRUE(scene.PlayAnimation("Wave", AnimationPlayParams{}, roots[0]));
  EXPECT_EQ(scene.playbacks.back().clip, 3);
}

}  // namespace
}  // namespace qv
