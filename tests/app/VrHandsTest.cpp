// The VR hands on a scene without a GPU: what level start builds, finger curling, the aim dot
// and the items moved from the body's right hand into the controller and back.
#include <gtest/gtest.h>

#include <glm/gtc/quaternion.hpp>

#include "app/PlayerBody.h"
#include "app/VrHands.h"
#include "render/GlObjects.h"
#include "render/core/Material.h"
#include "render/core/Mesh.h"
#include "scene/RenderComponents.h"
#include "scene/Scene.h"
#include "script/GameContext.h"
#include "sim/PhysicsWorld.h"
#include "tests/support/CaptureStderr.h"

namespace qv {
namespace {

class VrHandsTest : public ::testing::Test {
 protected:
  void SetUp() override { SetGlObjectsEnabled(false); }
  Entity Named(const std::string& name) {
    for (Entity e : scene.registry.View<NameComponent>()) {
      if (scene.registry.Get<NameComponent>(e).name == name) return e;
    }
    return kNullEntity;
  }
  Scene scene;
  VrHands hands;
  VrHandGeometry geometry;
};

TEST_F(VrHandsTest, BuiltOnlyWithAHeadsetOrTheTestMode) {
  SetUpVrHands(hands, geometry, scene, /*session=*/false, /*fakeVr=*/false);
  EXPECT_EQ(Named("VR Hand Left"), kNullEntity);
  EXPECT_EQ(hands.dot, kNullEntity);

  SetUpVrHands(hands, geometry, scene, false, true);
  EXPECT_TRUE(hands.testMode);
  for (const char* name :
       {"VR Hand Left", "VR Hand Right", "VR Hand Left Index 1", "VR Hand Right Thumb 3", "VR Aim Dot"}) {
    const Entity e = Named(name);
    ASSERT_NE(e, kNullEntity) << name;
    const MeshRenderer& renderer = scene.registry.Get<MeshRenderer>(e);
    EXPECT_FALSE(renderer.visible) << name;
    EXPECT_FALSE(renderer.castShadows) << name;
  }
  // Joint 2 hangs from joint 1, one segment length up.
  const Entity middle2 = Named("VR Hand Left Middle 2");
  EXPECT_EQ(scene.registry.Get<Parent>(middle2).entity, Named("VR Hand Left Middle 1"));
  EXPECT_FLOAT_EQ(scene.registry.Get<Transform>(middle2).position.y, 0.044f);
  EXPECT_EQ(scene.registry.Get<Parent>(Named("VR Hand Left Middle 1")).entity, Named("VR Hand Left"));
  // The palm's merged pieces are one mesh with every triangle in range.
  const Mesh& palm = *scene.registry.Get<MeshRenderer>(Named("VR Hand Right")).parts[0].mesh;
  for (uint32_t index : palm.Indices()) ASSERT_LT(index, palm.Vertices().size());
  EXPECT_EQ(geometry.handMaterial->baseColor, glm::vec4(0.2f, 0.15f, 0.11f, 1.0f));

  // With a headset session the test mode is off even when asked for.
  Scene other;
  SetUpVrHands(hands, geometry, other, true, true);
  EXPECT_FALSE(hands.testMode);
  EXPECT_NE(hands.root[1], kNullEntity);
}

TEST_F(VrHandsTest, FingersCloseAThirdOfTheGapEachFrameAt60Hz) {
  SetUpVrHands(hands, geometry, scene, false, true);
  double now = 100.0;
  PoseVrFingers(hands, scene, 1, 0.0f, 0.0f, false, true, now);  // the first call starts the clock
  EXPECT_FLOAT_EQ(hands.curl[1][0], 0.15f);
  float expected = 0.15f;
  for (int frame = 0; frame < 3; ++frame) {
    now += 1.0 / 60.0;
    PoseVrFingers(hands, scene, 1, 1.0f, 0.0f, false, true, now);
    expected += (1.0f - expected) / 3.0f;
    EXPECT_NEAR(hands.curl[1][0], expected, 1e-4f) << frame;
  }
  EXPECT_FLOAT_EQ(hands.curl[1][1], 0.15f);  // the grip was not squeezed
  EXPECT_TRUE(scene.registry.Get<MeshRenderer>(hands.joints[1][0][2]).visible);
  // The index's first joint is rooted at its base and bent about its local X.
  const Transform base = VrFingerBase(1, 0);
  const Transform& joint = scene.registry.Get<Transform>(hands.joints[1][0][0]);
  EXPECT_NEAR(glm::length(joint.position - base.position), 0.0f, 1e-6f);
  EXPECT_NEAR(glm::degrees(glm::angle(glm::inverse(base.rotation) * joint.rotation)), 70.0f * hands.curl[1][0], 1e-2f);
  // The left hand mirrors the right across the grip frame's side axis.
  EXPECT_NEAR(VrFingerBase(0, 0).position.x, -VrFingerBase(1, 0).position.x, 1e-6f);
  EXPECT_NEAR(VrFingerBase(0, 0).position.z, VrFingerBase(1, 0).position.z, 1e-6f);

  // A script's hide wins over the hand being shown.
  scene.registry.Get<MeshRenderer>(hands.root[0]).hiddenByScript = true;
  PoseVrFingers(hands, scene, 0, 0.0f, 0.0f, false, true, now);
  EXPECT_FALSE(scene.registry.Get<MeshRenderer>(hands.joints[0][3][1]).visible);
  HideVrHands(hands, scene);
  EXPECT_FALSE(scene.registry.Get<MeshRenderer>(hands.root[1]).visible);
  EXPECT_FLOAT_EQ(hands.curl[1][0], 0.15f);
}

TEST_F(VrHandsTest, TheAimDotKeepsItsApparentSize) {
  SetUpVrHands(hands, geometry, scene, false, true);
  PhysicsWorld physics;
  physics.StartLevel(scene);
  GameContext context;
  context.vrHead.valid = true;
  context.vrHands[1].active = true;
  context.vrHands[1].aimPosition = {0.0f, 1.0f, 0.0f};
  context.vrHands[1].aimForward = {0.0f, 0.0f, -1.0f};
  UpdateVrAimDot(hands, scene, physics, context, false, {0.0f, 1.0f, 0.0f});
  const Transform& dot = scene.registry.Get<Transform>(hands.dot);
  EXPECT_TRUE(scene.registry.Get<MeshRenderer>(hands.dot).visible);
  // Nothing hit: 60 m out, 2 cm short.
  EXPECT_NEAR(dot.position.z, -59.98f, 1e-3f);
  EXPECT_NEAR(dot.scale.x, 60.0f * 0.004f, 1e-5f);
  // Paused, a shown cursor or held camera: no dot.
  UpdateVrAimDot(hands, scene, physics, context, /*paused=*/true, {0.0f, 1.0f, 0.0f});
  EXPECT_FALSE(scene.registry.Get<MeshRenderer>(hands.dot).visible);
  context.level.cursorVisible = true;
  UpdateVrAimDot(hands, scene, physics, context, false, {0.0f, 1.0f, 0.0f});
  EXPECT_FALSE(scene.registry.Get<MeshRenderer>(hands.dot).visible);
}

TEST_F(VrHandsTest, ASwordInTheBodysHandMovesToTheControllerAndBack) {
  SetUpVrHands(hands, geometry, scene, true, false);
  PlayerBody body;
  body.hasRig = true;
  Transform handPose;
  handPose.scale = glm::vec3(2.0f);
  body.rightArm[2] = scene.CreateEntity("RightHand", handPose);
  Transform swordPose;
  swordPose.position = {0.0f, 0.1f, 0.0f};
  const Entity sword = scene.CreateEntity("Sword", swordPose);
  scene.registry.Emplace<Parent>(sword, Parent{body.rightArm[2]});
  scene.registry.Emplace<MeshRenderer>(sword);
  const Entity glove = scene.CreateEntity("Glove");  // no mesh: stays
  scene.registry.Emplace<Parent>(glove, Parent{body.rightArm[2]});
  scene.UpdateWorldTransforms();

  test::CaptureStderr log;
  const glm::quat controller = glm::angleAxis(glm::radians(30.0f), glm::vec3(0, 1, 0));
  HeldItemsFollow(hands, scene, body, controller, {1.0f, 1.2f, -0.4f});
  HeldItemsFollow(hands, scene, body, controller, {1.0f, 1.2f, -0.4f});  // moved once only
  EXPECT_NE(log.Text().find("info  VR: 1 item(s) from the body's right hand in the right controller\n"),
            std::string::npos)
      << log.Text();
  EXPECT_EQ(log.Text().find("item(s)", log.Text().find("item(s)") + 1), std::string::npos);
  EXPECT_EQ(scene.registry.TryGet<Parent>(sword), nullptr);
  EXPECT_NE(scene.registry.TryGet<Parent>(glove), nullptr);
  const Transform& held = scene.registry.Get<Transform>(sword);
  EXPECT_EQ(held.scale, glm::vec3(2.0f));  // its world size kept
  EXPECT_NEAR(glm::length(held.position - (glm::vec3(1.0f, 1.2f, -0.4f) + controller * glm::vec3(0.0f, 0.01f, -0.02f))),
              0.0f, 1e-6f);
  EXPECT_NEAR(std::fabs(glm::dot(held.rotation, controller * glm::angleAxis(glm::radians(90.0f), glm::vec3(1, 0, 0)))),
              1.0f, 1e-6f);
  // The held hand closes around it.
  PoseVrFingers(hands, scene, 1, 0.0f, 0.0f, false, true, 1.0);
  PoseVrFingers(hands, scene, 1, 0.0f, 0.0f, false, true, 1.1);
  EXPECT_NEAR(hands.curl[1][2], 0.9f, 1e-4f);

  ReturnItemsToBody(hands, scene, body);
  EXPECT_EQ(scene.registry.Get<Parent>(sword).entity, body.rightArm[2]);
  EXPECT_EQ(scene.registry.Get<Transform>(sword).position, swordPose.position);
  EXPECT_EQ(scene.registry.Get<Transform>(sword).scale, glm::vec3(1.0f));
  EXPECT_TRUE(hands.held.empty());
}

}  // namespace
}  // namespace qv
