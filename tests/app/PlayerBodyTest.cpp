// The player's body: where it comes from at level start, what the scan finds in it, and how it
// faces, shows, animates, aims and carries in the frame.
#include <gtest/gtest.h>

#include <glm/geometric.hpp>
#include <glm/gtc/quaternion.hpp>

#include <cmath>
#include <fstream>
#include <limits>
#include <string>

#include "app/PlayerBody.h"
#include "render/GlObjects.h"
#include "render/core/Material.h"
#include "render/core/Mesh.h"
#include "scene/Scene.h"
#include "tests/support/CaptureStderr.h"
#include "tests/support/GltfWriter.h"
#include "tests/support/RiggedPlayerModel.h"
#include "tests/support/TempDir.h"

namespace qv {
namespace {

using nlohmann::json;
using test::GltfWriter;

// Holds what a level start needs in miniature. Tests fill the scene, the temporary folder and the
// flags first and then call SetUpBody, which reads them at that moment. GL objects are switched
// off before each test, so meshes and materials are checked through their plain data.
class PlayerBodyTest : public ::testing::Test {
 protected:
  void SetUp() override { SetGlObjectsEnabled(false); }

  // Parent is added only for a real parent, so a root entity has no Parent component at all rather
  // than one that holds kNullEntity.
  Entity Add(const std::string& name, Entity parent = kNullEntity) {
    const Entity entity = scene.CreateEntity(name);
    if (parent != kNullEntity) scene.registry.Emplace<Parent>(entity, Parent{parent});
    return entity;
  }
  /// A one-triangle model whose scene carries `sceneExtras`, written as player.glb.
  void WritePlayerModel(const json& sceneExtras = json::object()) {
    // The node name "Hips" is the marker the tests search for to learn whether the file was
    // loaded. A second call overwrites the file, which lets a table of cases reuse one path.
    GltfWriter w;
    const int mesh = w.AddTriangles({0, 0, 0, 1, 0, 0, 0, 1, 0});
    w.AddNode({{"name", "Hips"}, {"mesh", mesh}});
    if (!sceneExtras.empty()) w.doc["scenes"][0]["extras"] = sceneExtras;
    w.Write(dir / "player.glb", GltfWriter::Form::Glb);
  }
  // The player entity and its PlayerTag must exist before SetUpPlayerBody, because the body is
  // hung under that entity or, without a model, is that entity. The yaw of -90 degrees faces -Z.
  void SetUpBody() {
    player = scene.CreateEntity("Player");
    scene.registry.Emplace<PlayerTag>(player);
    SetUpPlayerBody(body, scene, capsule, {player, noBody, assetFolder, -90.0f});
  }

  // Must stay above assetFolder: members are initialised in order of declaration, and
  // assetFolder's initialiser calls dir.Path().
  test::TempDir dir;
  std::filesystem::path assetFolder = dir.Path();
  Scene scene;
  PlayerBody body;
  PlayerCapsule capsule;
  Entity player = kNullEntity;
  bool noBody = false;
};

// Both sources are present here, a tagged node in the level and a file on disk. The node must win
// without the file being opened, and the result is a chain of player, "PlayerAvatar" and model.
TEST_F(PlayerBodyTest, ALevelsPlayerModelNodeWinsOverTheModelFile) {
  WritePlayerModel();
  const Entity model = Add("Hero");
  // The level's placement of the node is dropped while its size stays: position (5, 6, 7) becomes
  // (0, 0, 0) under the new parent, and scale 2 is kept.
  scene.registry.Get<Transform>(model).position = {5, 6, 7};
  scene.registry.Get<Transform>(model).scale = glm::vec3(2);
  scene.registry.Emplace<PlayerModel>(model);
  SetUpBody();
  ASSERT_NE(body.entity, kNullEntity);
  EXPECT_EQ(scene.registry.Get<NameComponent>(body.entity).name, "PlayerAvatar");
  EXPECT_EQ(scene.registry.Get<Parent>(body.entity).entity, player);
  EXPECT_EQ(scene.registry.Get<Parent>(model).entity, body.entity);
  EXPECT_EQ(scene.registry.Get<Transform>(model).position, glm::vec3(0));
  EXPECT_EQ(scene.registry.Get<Transform>(model).scale, glm::vec3(2));
  EXPECT_EQ(scene.FindEntity("Hips"), kNullEntity) << "the file is not read";
  EXPECT_FALSE(scene.registry.TryGet<MeshRenderer>(player));
}

TEST_F(PlayerBodyTest, TheModelFileGivesTheBodyAndItsSpeeds) {
  struct Case {
    const char* name;
    json extras;
    // Expected speeds after loading. A walk speed of 0.1 comes back as 0.3, so there is a lower
    // bound, and a value that is absent or not a number gives 1.4 for walking and 2.6 for running.
    float walk, run;
  } cases[] = {
      {"slow walk raised, run unchanged", {{"qv_walk_speed", 0.1}}, 0.3f, 2.6f},
      {"both set", {{"qv_walk_speed", 1.2}, {"qv_run_speed", 3.5}}, 1.2f, 3.5f},
      {"texts count as absent", {{"qv_walk_speed", "fast"}, {"qv_run_speed", json::array()}}, 1.4f, 2.6f},
  };
  for (const Case& c : cases) {
    // Scene and body both start afresh, because speeds outlive a level start: without the reset a
    // case could pass on the values of the one before it.
    scene = Scene{};
    body = PlayerBody{};
    WritePlayerModel(c.extras);
    SetUpBody();
    ASSERT_NE(body.entity, kNullEntity) << c.name;
    EXPECT_EQ(scene.registry.Get<NameComponent>(body.entity).name, "PlayerAvatar") << c.name;
    EXPECT_NE(scene.FindEntity("Hips"), kNullEntity) << c.name;
    EXPECT_FLOAT_EQ(body.walkReferenceSpeed, c.walk) << c.name;
    EXPECT_FLOAT_EQ(body.runReferenceSpeed, c.run) << c.name;
  }
  // A level start without a model keeps the speeds of the model read earlier in the run.
  std::filesystem::remove(dir / "player.glb");
  // 1.1 differs from the 1.4 that a model without extras gets, so falling back to that value would
  // fail the check below.
  body.walkReferenceSpeed = 1.1f;
  SetUpBody();
  EXPECT_FLOAT_EQ(body.walkReferenceSpeed, 1.1f);
}

// Three ways to have no model must end alike: the player entity itself becomes the body and
// carries an unseen capsule that still casts a shadow.
TEST_F(PlayerBodyTest, WithoutAUsableModelTheCapsuleOnlyCastsAShadow) {
  struct Case {
    const char* name;
    void (*make)(const std::filesystem::path& folder);
  } cases[] = {
      {"no model", [](const std::filesystem::path&) {}},
      {"a folder named player.glb",
       [](const std::filesystem::path& folder) { std::filesystem::create_directory(folder / "player.glb"); }},
      {"a file that is not glTF",
       [](const std::filesystem::path& folder) { std::ofstream(folder / "player.glb") << "not a model"; }},
  };
  int index = 0;
  for (const Case& c : cases) {
    // Each case has its own folder because the same name, player.glb, is a directory in one case
    // and a file in another, and the two cannot share a path.
    assetFolder = dir / ("case" + std::to_string(index++));
    std::filesystem::create_directories(assetFolder);
    scene = Scene{};
    c.make(assetFolder);
    test::CaptureStderr log;
    SetUpBody();
    // "Player body:" opens the line that ScanPlayerBody logs, so its absence shows that the scan
    // did not run on the capsule. The capture has to begin before SetUpBody for this to mean
    // anything.
    EXPECT_EQ(log.Text().find("Player body:"), std::string::npos) << c.name;
    EXPECT_EQ(body.entity, player) << c.name;
    EXPECT_EQ(scene.FindEntity("PlayerAvatar"), kNullEntity) << c.name;
    const MeshRenderer& renderer = scene.registry.Get<MeshRenderer>(player);
    ASSERT_EQ(renderer.parts.size(), 1u) << c.name;
    // Visibility and shadow casting are separate switches: the capsule is not drawn in the view
    // but still goes into the shadows.
    EXPECT_FALSE(renderer.visible);
    EXPECT_TRUE(renderer.castShadows);
    EXPECT_EQ(renderer.parts[0].material->name, "Player");
    EXPECT_EQ(renderer.parts[0].material->baseColor, glm::vec4(0.85f, 0.45f, 0.15f, 1.0f));
    EXPECT_FLOAT_EQ(renderer.parts[0].material->roughness, 0.6f);
    EXPECT_NEAR(renderer.parts[0].mesh->BoundsMax().y - renderer.parts[0].mesh->BoundsMin().y, 1.8f, 1e-3f);
    EXPECT_FALSE(body.hasRig);
  }
  // One capsule for the whole run, owned by the application.
  const Mesh* first = capsule.mesh.get();
  scene = Scene{};
  SetUpBody();
  EXPECT_EQ(capsule.mesh.get(), first);
  capsule.Release();
  // The capsule object and the renderer share ownership of the mesh. Once Release drops the
  // capsule's share, the renderer's is the last, so the count is 1. The pointer kept above is a
  // raw one because a shared one would raise the count to 2.
  EXPECT_EQ(scene.registry.Get<MeshRenderer>(player).parts[0].mesh.use_count(), 1);
}

TEST_F(PlayerBodyTest, NoBodyWhenThePlayerIsDisabledOrInABenchmark) {
  // A usable model lies ready, so the flag alone is what prevents the body. Not even the shadow
  // capsule is added.
  WritePlayerModel();
  noBody = true;
  SetUpBody();
  EXPECT_EQ(body.entity, kNullEntity);
  EXPECT_EQ(scene.FindEntity("PlayerAvatar"), kNullEntity);
  EXPECT_FALSE(scene.registry.TryGet<MeshRenderer>(player));
}

TEST_F(PlayerBodyTest, TheScanFindsArmsHeadRigAndMakesPrivateMaterials) {
  struct Case {
    std::vector<std::string> joints;
    // The expected joint, or nullptr when none fits. A neck is preferred to a head whichever comes
    // first, and case does not matter: {"Head", "neck"} gives "neck". A head serves when there is
    // no neck.
    const char* head;
  } cases[] = {
      {{"Neck", "Head"}, "Neck"},
      {{"Head", "neck"}, "neck"},
      {{"Head"}, "Head"},
      {{"Spine"}, nullptr},
  };
  for (const Case& c : cases) {
    scene = Scene{};
    const Entity root = Add("PlayerAvatar");
    for (const std::string& joint : c.joints) Add(joint, root);
    PlayerBody scanned;
    ScanPlayerBody(scanned, scene, root);
    if (c.head) {
      ASSERT_NE(scanned.head, kNullEntity) << c.head;
      EXPECT_EQ(scene.registry.Get<NameComponent>(scanned.head).name, c.head);
    } else {
      EXPECT_EQ(scanned.head, kNullEntity);
    }
  }

  scene = Scene{};
  const Entity root = Add("PlayerAvatar");
  const Entity mesh = Add("Body", root);
  const Entity armature = Add("Armature", root);
  const Entity shoulder = Add("LeftArm", armature);
  const Entity elbow = Add("LeftForeArm", shoulder);
  const Entity hand = Add("LeftHand", elbow);
  // The right side has a hand but no upper arm or forearm. The log below still reports 1 for it,
  // while rightArm[0] stays null, so code that bends the arm must check the joints themselves.
  Add("RightHand", armature);
  Add("LeftHand", Add("Prop", root));  // reached later in the walk: the first one found keeps the name
  scene.registry.Emplace<Skin>(mesh);
  const Entity outsider = Add("Crate");
  // One material is shared by the body and by a crate outside it. The scan must give the body its
  // own copy, since the frame writes the cutout into the material and would otherwise cut holes in
  // the crate too.
  const auto shared = std::make_shared<Material>();
  shared->name = "Shared";
  scene.registry.Emplace<MeshRenderer>(mesh).parts.push_back({nullptr, shared});
  scene.registry.Emplace<MeshRenderer>(outsider).parts.push_back({nullptr, shared});

  PlayerBody scanned;
  test::CaptureStderr log;
  ScanPlayerBody(scanned, scene, root);
  // Eight parts are the root's descendants: Body, Armature, three left arm joints, RightHand, Prop
  // and the second LeftHand. The root itself and the crate are not counted.
  EXPECT_NE(log.Text().find("Player body: 8 parts, rigged 1, arms 1 1, head 0\n"), std::string::npos) << log.Text();
  EXPECT_TRUE(scanned.hasRig);
  EXPECT_EQ(scanned.leftArm, (std::array<Entity, 3>{shoulder, elbow, hand}));
  EXPECT_EQ(scanned.rightArm[0], kNullEntity);
  ASSERT_EQ(scanned.materials.size(), 1u);
  scanned.materials[0]->cameraCutout = 0.36f;
  EXPECT_EQ(shared->cameraCutout, 0.0f) << "the crate's material is not the body's";
  EXPECT_EQ(scanned.materials[0]->name, "Shared");

  // A Skin outside the body does not make it rigged.
  scene = Scene{};
  const Entity bare = Add("PlayerAvatar");
  Add("Spine", bare);
  scene.registry.Emplace<Skin>(Add("Monster"));
  PlayerBody unrigged;
  ScanPlayerBody(unrigged, scene, bare);
  EXPECT_FALSE(unrigged.hasRig);
}

TEST_F(PlayerBodyTest, HierarchyWalksEndOnCyclesAndDepth) {
  const Entity a = Add("A"), b = Add("B", a), c = Add("C", b);
  scene.registry.Emplace<Parent>(a, Parent{c});  // a cycle a -> b -> c -> a
  // The walk includes its starting entity and takes each entity once, so from a it yields a, b, c
  // and stops where c leads back to a.
  const std::vector<Entity> cycle = SubtreeOf(MakeChildMap(scene), a);
  EXPECT_EQ(cycle, (std::vector<Entity>{a, b, c}));

  Entity chain = Add("Root");
  const Entity root = chain;
  // The chain is 100 links long, deeper than the walk goes, so the cut shows in the count: 1 root
  // + 64 links = 65, and the last 36 links are left out.
  for (int i = 0; i < 100; ++i) chain = Add("Link", chain);
  EXPECT_EQ(SubtreeOf(MakeChildMap(scene), root).size(), 65u) << "the root and 64 levels below it";
  PlayerBody scanned;
  ScanPlayerBody(scanned, scene, a);  // returns
  EXPECT_FALSE(scanned.hasRig);
}

/// A rigged body with one material, ready for the frame.
struct FrameFixture : PlayerBodyTest {
  Material material;
  Entity child = kNullEntity;
  // Fills in the body by hand instead of scanning it, so hasRig is true although no joints exist.
  // That is enough for facing, visibility and clip choice.
  void MakeRiggedBody() {
    player = Add("Player");
    body.entity = Add("PlayerAvatar", player);
    child = Add("Mesh", body.entity);
    scene.registry.Emplace<MeshRenderer>(child);
    body.hasRig = true;
    // body.materials holds plain pointers and owns nothing, so the fixture keeps the material
    // alive and can read the cutout back from it.
    body.materials = {&material};
  }
  BodyClipRequest Step(PlayerBodyFrame frame, float dt = 1.0f / 60.0f) {
    return UpdatePlayerBody(body, scene, frame, dt);
  }
};

TEST_F(FrameFixture, TurnsThroughTheShorterWayAndFacesMotionInThirdPerson) {
  MakeRiggedBody();
  body.yaw = 170.0f;
  PlayerBodyFrame frame;
  // From 170 to -170 is -340 degrees by subtraction but +20 when wrapped. The first short step
  // must therefore raise the yaw above 170; going the long way would lower it.
  frame.cameraYaw = -170.0f;
  Step(frame, 1.0f / 60.0f);
  EXPECT_GT(body.yaw, 170.0f) << "through 180, not through 0";
  Step(frame, 1.0f);
  // The yaw may end as 190 or as -170, which are the same direction. std::remainder folds the
  // difference to within 180 degrees, so both count as 0.
  EXPECT_NEAR(std::remainder(body.yaw - -170.0f, 360.0f), 0.0f, 1e-3f);

  struct Case {
    const char* name;
    float speed;
    bool holding, aiming, thirdPerson;
    float expected;
  } cases[] = {
      {"slow keeps the camera's", 0.4f, false, false, true, -90.0f},
      {"fast faces the motion", 2.0f, false, false, true, 0.0f},
      {"holding keeps the camera's", 2.0f, true, false, true, -90.0f},
      {"aiming keeps the camera's", 2.0f, false, true, true, -90.0f},
      {"first person keeps the camera's", 2.0f, false, false, false, -90.0f},
  };
  for (const Case& c : cases) {
    // Starts halfway between the motion's yaw of 0 and the camera's of -90, so the end value tells
    // which of the two was followed. One second is long enough to finish the turn.
    body.yaw = -45.0f;
    frame = {};
    frame.cameraYaw = -90.0f;
    frame.velocity = {c.speed, 0, 0};  // along +X: yaw 0
    frame.holding = c.holding;
    frame.aiming = c.aiming;
    frame.thirdPerson = c.thirdPerson;
    Step(frame, 1.0f);
    EXPECT_NEAR(body.yaw, c.expected, 1e-3f) << c.name;
  }
}

TEST_F(FrameFixture, VisibilityOffsetAndCutoutFollowTheView) {
  MakeRiggedBody();
  PlayerBodyFrame frame;
  Step(frame);
  EXPECT_TRUE(scene.registry.Get<MeshRenderer>(child).visible);
  EXPECT_EQ(scene.registry.Get<Transform>(body.entity).position, glm::vec3(0, 0, 0.22f));
  EXPECT_FLOAT_EQ(material.cameraCutout, 0.36f);
  EXPECT_TRUE(body.armsShown);

  frame.thirdPerson = true;
  Step(frame);
  EXPECT_EQ(scene.registry.Get<Transform>(body.entity).position, glm::vec3(0));
  EXPECT_FLOAT_EQ(material.cameraCutout, 0.0f);

  // thirdPerson is still set from the step before, so this also shows that VR takes precedence:
  // the body is cut away by a huge cutout distance instead of the third-person value of 0.
  frame.vrRunning = true;
  Step(frame);
  EXPECT_FLOAT_EQ(material.cameraCutout, 1000000.0f);
  EXPECT_FALSE(body.armsShown);

  // Without arm joints: only in third person, never with VR.
  body.hasRig = false;
  // The first row is the one visible case. Each later row changes a single input of it (view, VR,
  // flying, showBody, hiddenByScript), so each of these is shown to hide the body by itself.
  struct Case {
    bool thirdPerson, vr, flying, show, hidden;
    bool visible;
  } cases[] = {
      {true, false, false, true, false, true},   {false, false, false, true, false, false},
      {true, true, false, true, false, false},   {true, false, true, true, false, false},
      {true, false, false, false, false, false}, {true, false, false, true, true, false},
  };
  for (const Case& c : cases) {
    frame = {};
    frame.thirdPerson = c.thirdPerson;
    frame.vrRunning = c.vr;
    frame.flying = c.flying;
    frame.showBody = c.show;
    scene.registry.Get<MeshRenderer>(child).hiddenByScript = c.hidden;
    Step(frame);
    EXPECT_EQ(scene.registry.Get<MeshRenderer>(child).visible, c.visible)
        << c.thirdPerson << c.vr << c.flying << c.show << c.hidden;
  }

  // A loop in the body's hierarchy ends the visibility walk.
  scene.registry.Emplace<Parent>(body.entity, Parent{child});
  // There is nothing to compare here: the test passes by returning from this call.
  Step(frame);
}

TEST_F(FrameFixture, JumpClipOnlyAfterAShortFallAndItsFade) {
  MakeRiggedBody();
  body.hasJumpClip = true;
  PlayerBodyFrame frame;
  EXPECT_EQ(Step(frame).clip, "player_idle");
  frame.onGround = false;
  BodyClipRequest request;
  for (int i = 0; i < 6; ++i) request = Step(frame);  // 0.1 s: a step down
  EXPECT_EQ(request.clip, "player_idle");
  // Two more frames make 8 / 60 = 0.133 s in the air, so the limit lies between 0.1 s and this. A
  // lower limit would flash the jump clip on stairs and kerbs.
  for (int i = 0; i < 2; ++i) request = Step(frame);  // 0.133 s
  EXPECT_EQ(request.clip, "player_jump");
  EXPECT_FLOAT_EQ(request.fade, 0.12f);
  frame.onGround = true;
  frame.velocity = {4.5f, 0, 0};
  request = Step(frame);
  EXPECT_EQ(request.clip, "player_walk");
  EXPECT_FLOAT_EQ(request.fade, 0.12f) << "leaving the jump clip fades fast too";
  request = Step(frame);
  EXPECT_FLOAT_EQ(request.fade, 0.2f);
  // 4.5 m/s over the 1.4 m/s walk speed of a model without extras would be a rate of 3.2. The
  // expected 1.7 shows a cap, which keeps the legs from racing.
  EXPECT_NEAR(request.rate, 1.7f, 1e-5f);

  // Rising fast is airborne at once; without a jump clip the current clip stays.
  body.hasJumpClip = false;
  // onGround is still true and the horizontal speed is 0, which would normally give the idle clip.
  // Keeping "player_walk" shows that the upward 2 m/s alone counted as airborne.
  frame.velocity = {0, 2, 0};
  EXPECT_EQ(Step(frame).clip, "player_walk");
}

TEST_F(PlayerBodyTest, AimWeightRisesInAboutATenthAndFallsInAFifth) {
  // Counts frames until the weight is fully up and then fully down. Both loops rely on
  // StepAimWeight reaching 1 and 0 and not merely approaching them. Seven frames up are 0.117 s
  // and twelve down are 0.2 s.
  float weight = 0.0f;
  int up = 0, down = 0;
  while (weight < 1.0f) weight = StepAimWeight(weight, true, 1.0f / 60.0f), ++up;
  while (weight > 0.0f) weight = StepAimWeight(weight, false, 1.0f / 60.0f), ++down;
  EXPECT_NEAR(up / 60.0f, 0.11f, 0.01f);
  EXPECT_NEAR(down / 60.0f, 0.2f, 0.02f);  // float steps may need one more frame
}

TEST_F(PlayerBodyTest, HeldObjectRadius) {
  constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    const char* name;
    glm::vec3 half;   // the mesh's half extents
    glm::vec3 scale;  // the entity's
    // The largest half extent after scaling, kept between 0.05 and 1. Each axis is multiplied by
    // its own scale before the largest is taken: (0.5, 0.1, 0.1) with (1, 1, 1.2) gives 0.5,
    // whereas largest times largest would give 0.6.
    float radius;
  } cases[] = {
      {"4 m crate is capped", {2, 2, 2}, {1, 1, 1}, 1.0f},
      {"2 cm coin is raised", {0.01f, 0.002f, 0.01f}, {1, 1, 1}, 0.05f},
      {"scaled on one axis", {0.5f, 0.1f, 0.1f}, {1, 1, 1.2f}, 0.5f},
      {"scaled up", {0.1f, 0.1f, 0.1f}, {3, 3, 3}, 0.3f},
      {"NaN scale", {0.1f, 0.1f, 0.1f}, {kNaN, 1, 1}, 0.25f},
  };
  for (const Case& c : cases) {
    const Entity held = scene.CreateEntity(c.name, Transform{glm::vec3(0), glm::quat(1, 0, 0, 0), c.scale});
    scene.registry.Emplace<MeshRenderer>(held).parts.push_back({Mesh::MakeBox(c.half, 1.0f), nullptr});
    EXPECT_NEAR(HeldObjectRadius(scene, held), c.radius, 1e-4f) << c.name;
  }
  // No entity, an entity without a mesh and a scale that is not a number share the fallback of
  // 0.25, so callers get a usable radius in each of these cases.
  EXPECT_EQ(HeldObjectRadius(scene, kNullEntity), 0.25f);
  EXPECT_EQ(HeldObjectRadius(scene, Add("No mesh")), 0.25f);
}

TEST_F(PlayerBodyTest, HoldPoint) {
  const glm::vec3 eye(0, 1.65f, 0), feet(0, 0, 0), forward(0, 0, -1);
  // No rig: 2 m ahead along the view.
  EXPECT_EQ(HoldPoint(body, eye, feet, forward, 0.3f), eye + 2.0f * forward);
  // A rig with arms shown carries it low in front, within the hands' reach.
  body.hasRig = body.armsShown = true;
  // Looking 45 degrees down separates the two parts of the rule. The distance ahead ignores the
  // pitch and stays 0.75, while the height follows it: 1.65 - 0.53 - 0.35 = 0.77.
  const glm::vec3 down = glm::normalize(glm::vec3(0, -1, -1));
  const glm::vec3 low = HoldPoint(body, eye, feet, down, 0.3f);
  EXPECT_NEAR(low.z, -0.75f, 1e-5f);
  EXPECT_NEAR(low.y, 1.65f + 0.75f * down.y - 0.35f, 1e-5f);
  // Looking straight down the horizontal direction falls back to +X.
  EXPECT_NEAR(HoldPoint(body, eye, feet, {0, -1, 0}, 0.3f).x, 0.75f, 1e-5f);
  // VR: a hand too close to the body is pushed out to r + 0.35 m, and the object hangs under it.
  const glm::vec3 vr = HoldPoint(body, eye, feet, forward, 0.3f, {true, {0.2f, 1.2f, 0}});
  EXPECT_NEAR(vr.x, 0.65f, 1e-5f);
  EXPECT_NEAR(vr.y, 1.2f - 0.34f, 1e-5f);
  // One centimetre from the body's axis is too little to give a direction to push along, unlike
  // the 20 cm above, so the view's horizontal direction is used: 0.3 + 0.35 = 0.65 towards -Z.
  const glm::vec3 centred = HoldPoint(body, eye, feet, forward, 0.3f, {true, {0.01f, 1.2f, 0}});
  EXPECT_NEAR(centred.z, -0.65f, 1e-5f) << "a hand at the body's centre goes out along the view";
}

TEST_F(PlayerBodyTest, BothHandsReachAroundTheHeldObject) {
  // Facing -Z (yaw -90): side axis +X, back axis +Z.
  const ArmReach left = TwoHandReach(-90.0f, {-0.2f, 1.4f, 0}, {0, 1.0f, -0.7f}, 0.25f, -1.0f);
  const ArmReach right = TwoHandReach(-90.0f, {0.2f, 1.4f, 0}, {0, 1.0f, -0.7f}, 0.25f, 1.0f);
  EXPECT_NEAR(left.target.x, -0.18f, 1e-5f);
  EXPECT_NEAR(right.target.x, 0.18f, 1e-5f);
  // The hands take hold on the near side of the object: 0.45 of its radius back from the centre,
  // -0.7 + 0.1125 = -0.5875.
  EXPECT_NEAR(right.target.z, -0.7f + 0.45f * 0.25f, 1e-5f);
  // The elbow's pole lies 0.4 out to the side, 0.6 below and 0.2 behind the shoulder at (0.2, 1.4,
  // 0), which bends the elbow outwards and down instead of through the chest.
  EXPECT_NEAR(right.pole.x, 0.6f, 1e-5f);
  EXPECT_NEAR(right.pole.y, 0.8f, 1e-5f);
  EXPECT_NEAR(right.pole.z, 0.2f, 1e-5f);
}

/// The rigged test figure loaded from player.glb as a level start does, standing at the origin
/// and facing -Z (yaw -90), seen in third person.
struct RiggedBodyFixture : PlayerBodyTest {
  void SetUp() override {
    // The base SetUp comes first so that GL objects are already off when the model loads. The file
    // must be written before SetUpBody reads it, and the capture must be open by then to catch the
    // scan's line.
    PlayerBodyTest::SetUp();
    test::RiggedPlayerModel().Write(dir / "player.glb", GltfWriter::Form::Glb);
    test::CaptureStderr capture;
    SetUpBody();
    log = capture.Text();
    frame.cameraYaw = -90.0f;
    frame.thirdPerson = true;
    scene.UpdateWorldTransforms();
  }
  Entity Joint(const char* name) { return scene.FindEntity(name); }
  glm::vec3 Position(Entity entity) { return WorldTransform::Position(scene.WorldMatrix(entity)); }
  /// The joint's local turn about X (forward for a hanging limb) or Z (sideways), in degrees.
  float Degrees(const char* joint, int axis) {
    // A turn by angle a about one axis stores sin(a/2) on that axis and cos(a/2) in w, so twice
    // the arctangent gives a back with its sign: x 0.5 and w 0.866 give 60. This holds only while
    // the joint turns about that axis alone.
    const glm::quat q = scene.registry.Get<Transform>(Joint(joint)).rotation;
    return glm::degrees(2.0f * std::atan2(axis == 0 ? q.x : q.z, q.w));
  }
  /// Frames of the body as the frame loop runs them: the animation player first, the body's
  /// clip request after the camera.
  void Run(float seconds, float dt = 1.0f / 60.0f) {
    // The order matters: a clip requested at the end of one pass is first sampled by
    // UpdateAnimations in the next. World transforms are refreshed after both steps, so joint
    // positions can be read as soon as Run returns.
    for (float t = 0.0f; t < seconds; t += dt) {
      scene.UpdateAnimations(dt);
      scene.UpdateWorldTransforms();
      PlayBodyClip(scene, body, UpdatePlayerBody(body, scene, frame, dt));
      scene.UpdateWorldTransforms();
    }
  }

  std::string log;
  PlayerBodyFrame frame;
};

TEST_F(RiggedBodyFixture, ItsClipsPlayOnItsJointsAndKeepTheirTimeWhenAskedEveryFrame) {
  EXPECT_NE(log.find("Player body: 18 parts, rigged 1, arms 1 1, head 1\n"), std::string::npos) << log;
  EXPECT_TRUE(body.hasJumpClip);
  EXPECT_TRUE(body.hasCrouchWalkClip);

  // Walking: the stride swings each thigh both ways (a clip restarted every frame would stand still).
  frame.velocity = {1.4f, 0, 0};
  // Lets the 0.2 s fade from the idle clip finish first, so the extremes measured below belong to
  // the walk alone.
  Run(0.3f);
  float forward = 0.0f, back = 0.0f;
  for (int i = 0; i < 60; ++i) {
    Run(1.0f / 60.0f);
    forward = std::max(forward, Degrees("LeftUpLeg", 0));
    back = std::min(back, Degrees("LeftUpLeg", 0));
  }
  EXPECT_GT(forward, 20.0f);
  EXPECT_LT(back, -20.0f);
  EXPECT_TRUE(scene.IsAnimationPlaying("player_walk", body.entity));

  struct Case {
    const char* name;
    glm::vec3 velocity;
    bool onGround, crouched;
    const char* clip;
    const char* joint;
    int axis;
    float degrees;  // the clip's pose once faded in
  } cases[] = {
      {"standing", {0, 0, 0}, true, false, "player_idle", "LeftUpLeg", 0, 0.0f},
      {"in the air", {0, 0, 0}, false, false, "player_jump", "RightArm", 2, 70.0f},
      {"crouching", {0, 0, 0}, true, true, "player_crouch", "LeftLeg", 0, -120.0f},
      {"running", {7, 0, 0}, true, false, "player_run", "RightForeArm", 0, 80.0f},
  };
  for (const Case& c : cases) {
    frame.velocity = c.velocity;
    frame.onGround = c.onGround;
    frame.crouched = c.crouched;
    // Half a second covers the slowest case: just over 0.1 s of falling before the jump clip is
    // asked for and then its fade of 0.12 s. A shorter run would measure a blend of two clips.
    Run(0.5f);
    EXPECT_EQ(body.clip, c.clip) << c.name;
    EXPECT_NEAR(Degrees(c.joint, c.axis), c.degrees, 1.0f) << c.name;
  }
}

TEST_F(RiggedBodyFixture, BothHandsTakeTheHeldObjectAndTheEmptyRightHandAims) {
  Run(0.5f);  // standing, arms down
  ASSERT_TRUE(body.armsShown);
  const Entity leftHand = Joint("LeftHand"), rightHand = Joint("RightHand");

  // A 30 cm box held low in front: each hand ends on its own side of it, where the reach puts it.
  const Entity held = scene.CreateEntity("Box", Transform{glm::vec3(0, 1.1f, -0.4f)});
  scene.registry.Emplace<MeshRenderer>(held).parts.push_back({Mesh::MakeBox(glm::vec3(0.15f), 1.0f), nullptr});
  scene.UpdateWorldTransforms();
  body.aimWeight = 1.0f;
  EXPECT_FALSE(ArmAims(body, scene, held)) << "a full hand does not aim";
  ReachForHeldObject(body, scene, held);
  const glm::vec3 centre(0, 1.1f, -0.4f);
  for (const auto& [hand, side] : {std::pair{leftHand, -1.0f}, std::pair{rightHand, 1.0f}}) {
    // Two Parent steps lead from the hand over the elbow to the shoulder. Reading it after the
    // reach is fine, because turning a joint does not move the joint's own origin.
    const glm::vec3 shoulder = Position(scene.registry.Get<Parent>(scene.registry.Get<Parent>(hand).entity).entity);
    const ArmReach reach = TwoHandReach(body.yaw, shoulder, centre, 0.15f, side);
    EXPECT_LT(glm::distance(Position(hand), reach.target), 0.01f) << side;
    // The cached world transforms are refreshed for what draws the body.
    EXPECT_LT(glm::distance(WorldTransform::Position(scene.registry.Get<WorldTransform>(hand).matrix), reach.target),
              0.01f);
  }
  EXPECT_LT(Position(leftHand).x, centre.x);
  EXPECT_GT(Position(rightHand).x, centre.x);

  // Let go and aim up and to the right: the arm points at the target and the item named by the
  // script, not its first child, turns its x axis there.
  Run(0.5f);
  const float half = std::sqrt(0.5f);
  // The quaternion is a 90 degree turn about Z, so the sleeve's x axis stands across the gun's.
  // The sleeve is also parented first, so aiming the first child instead of the named one fails
  // both checks below.
  const Entity sleeve = scene.CreateEntity("Sleeve", Transform{glm::vec3(0, -0.05f, 0), glm::quat(half, 0, 0, half)});
  const Entity gun = scene.CreateEntity("Gun", Transform{glm::vec3(0, -0.05f, 0)});
  scene.registry.Emplace<Parent>(sleeve, Parent{rightHand});
  scene.registry.Emplace<Parent>(gun, Parent{rightHand});
  scene.UpdateWorldTransforms();
  ASSERT_TRUE(ArmAims(body, scene, kNullEntity));
  const glm::vec3 target(6, 4, -10);
  AimArm(body, scene, target, "Gun");
  const glm::vec3 shoulder = Position(Joint("RightArm"));
  const float armAngle = glm::degrees(
      std::acos(glm::dot(glm::normalize(Position(rightHand) - shoulder), glm::normalize(target - shoulder))));
  EXPECT_LT(armAngle, 5.0f);
  // The item's axis is compared with the direction from the shoulder, not from the hand. With the
  // target about 12 m away the two differ little. A dot product of 0.999 allows about 2.6 degrees,
  // and one below 0.9 means more than 25.
  const glm::vec3 aim = glm::normalize(target - shoulder);
  EXPECT_GT(glm::dot(glm::normalize(glm::vec3(scene.WorldMatrix(gun)[0])), aim), 0.999f);
  EXPECT_LT(glm::dot(glm::normalize(glm::vec3(scene.WorldMatrix(sleeve)[0])), aim), 0.9f);
}

}  // namespace
}  // namespace qv
