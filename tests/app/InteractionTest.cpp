// Grab, use and throw: what the player looks at, the prompt, and the hand actions, on small
// levels with a physics world and running scripts.
#include <gtest/gtest.h>

#include <glm/geometric.hpp>
#include <glm/gtc/quaternion.hpp>

#include <cmath>
#include <limits>
#include <string>

#include "app/Interaction.h"
#include "tests/script/ScriptFixture.h"
#include "tests/sim/PhysicsTestScene.h"

namespace qv {
namespace {

/// A floor, the player's character at the origin looking along -Z, and running scripts.
struct InteractionLevel : test::ScriptFixture {
  PhysicsWorld physics;
  Entity player = kNullEntity;
  InteractionFrame frame;

  InteractionLevel() {
    AddBox("Floor", BodyType::Static, {0, -0.5f, 0}, {40, 1, 40});
    player = scene.CreateEntity("Player");
    frame.useLabel = "[E] ";
    frame.grabLabel = "[LMB] ";
    frame.throwLabel = "[RMB] ";
    frame.eye = {0, 1.65f, 0};
    frame.cameraPosition = frame.eye;
    frame.cameraForward = {0, 0, -1};
  }
  Entity AddBox(const char* name, BodyType type, const glm::vec3& position, const glm::vec3& size = glm::vec3(0.5f)) {
    return test::AddBoxBody(scene, name, type, position, size);
  }
  void StartLevel() {
    scene.UpdateWorldTransforms();
    physics.StartLevel(scene);
    physics.CreateCharacter({0, 0, 0}, player);
    Start();
  }
  InteractionResult Grab() { return UpdateGrab(scene, physics, scripts, frame); }
  /// One frame with only the given action pressed.
  InteractionResult Press(bool InteractionFrame::*action) {
    InteractionFrame pressed = frame;
    pressed.*action = true;
    return UpdateGrab(scene, physics, scripts, pressed);
  }
  void Frames(int count, CharacterInput input = {}) {
    for (int i = 0; i < count; ++i) {
      scene.UpdateWorldTransforms();
      physics.Step(1.0f / 60.0f, scene, input);
    }
  }
};

TEST(InteractionTest, CratesUpTo150KilogramsCanBePickedUp) {
  struct Case {
    float mass;
    bool grabbable, carryAllowed;
    const char* prompt;
  } cases[] = {
      {150, true, true, "[LMB] Pick up"},
      {151, true, true, ""},
      {10, false, true, ""},
      {10, true, false, ""},
  };
  for (const Case& c : cases) {
    InteractionLevel t;
    const Entity crate = t.AddBox("Crate", BodyType::Dynamic, {0, 1.65f, -2});
    t.scene.registry.Get<PhysicsBody>(crate).mass = c.mass;
    t.scene.registry.Get<PhysicsBody>(crate).grabbable = c.grabbable;
    t.StartLevel();
    t.frame.carryAllowed = c.carryAllowed;
    const InteractionResult looked = t.Grab();
    EXPECT_EQ(looked.lookedAt, crate) << c.mass;
    EXPECT_EQ(looked.prompt, c.prompt) << c.mass;
    t.Press(&InteractionFrame::grabPressed);
    EXPECT_EQ(t.physics.HeldEntity() == crate, std::string(c.prompt) != "") << c.mass;
  }
}

TEST(InteractionTest, UseFindsTheHookOnAParentWithinSixteenEntities) {
  InteractionLevel t;
  const Entity door =
      t.AddScript("Door", "prompt = 'Open'\nfunction on_interact(self, player) _G.opened = (_G.opened or 0) + 1 end");
  const Entity button = t.AddBox("Button", BodyType::Static, {0, 1.65f, -2});
  t.scene.registry.Emplace<Parent>(button, Parent{door});
  // A lever 20 levels below a scripted ancestor, to the side.
  const Entity top = t.AddScript("Machine", "function on_interact() _G.machine = true end");
  Entity chain = top;
  for (int i = 0; i < 19; ++i) {
    const Entity link = t.scene.CreateEntity("Link");
    t.scene.registry.Emplace<Parent>(link, Parent{chain});
    chain = link;
  }
  const Entity lever = t.AddBox("Lever", BodyType::Static, {2, 1.65f, 0});
  t.scene.registry.Emplace<Parent>(lever, Parent{chain});
  t.StartLevel();

  EXPECT_EQ(t.Grab().prompt, "[E] Open");
  const InteractionResult used = t.Press(&InteractionFrame::usePressed);
  EXPECT_EQ(used.lookedAt, button);
  EXPECT_EQ(t.Eval<int>("_G.opened"), 1);

  t.frame.cameraForward = {1, 0, 0};
  const InteractionResult far = t.Press(&InteractionFrame::usePressed);
  EXPECT_EQ(far.lookedAt, lever);
  EXPECT_EQ(far.prompt, "");
  EXPECT_TRUE(t.Eval<bool>("_G.machine == nil"));
  EXPECT_FALSE(IsInteractableOrGrabbable(t.scene, t.physics, t.scripts, lever));
}

TEST(InteractionTest, ThirdPersonFindsANearbyTargetWithinThirtyDegrees) {
  struct Case {
    float degrees;
    bool wall;
    bool found;
  } cases[] = {{20, false, true}, {35, false, false}, {20, true, false}};
  for (const Case& c : cases) {
    InteractionLevel t;
    const float a = glm::radians(c.degrees);
    // 2 m from the eye, c.degrees to the right of the view (-Z), at eye height.
    const Entity crate = t.AddBox("Crate", BodyType::Dynamic, {2 * std::sin(a), 1.65f, -2 * std::cos(a)});
    t.scene.registry.Get<PhysicsBody>(crate).type = BodyType::Dynamic;
    if (c.wall) t.AddBox("Wall", BodyType::Static, {std::sin(a), 1.65f, -std::cos(a)}, {0.2f, 2, 0.2f});
    t.StartLevel();
    t.Frames(1);  // the crate lands a little: it stays in the cone
    t.frame.thirdPerson = true;
    t.frame.cameraPosition = t.frame.eye + glm::vec3(0.35f, 0, 3.5f);
    t.frame.cameraForward = glm::normalize(glm::vec3(0, 0.3f, -1));  // looking past the player, over everything
    const InteractionResult result = t.Grab();
    EXPECT_EQ(result.lookedAt == crate, c.found) << c.degrees << " wall " << c.wall;
    if (c.found) {
      EXPECT_EQ(result.prompt, "[LMB] Pick up");
    }
  }
}

TEST(InteractionTest, DropAndThrowWithThePlayersMotion) {
  InteractionLevel t;
  const Entity crate = t.AddBox("Crate", BodyType::Dynamic, {0, 1.65f, -2});
  t.StartLevel();
  t.frame.carryAllowed = false;  // what is held can still be dropped and thrown
  ASSERT_TRUE(t.physics.Grab(crate));
  EXPECT_EQ(t.Grab().prompt, "[LMB] Drop    [RMB] Throw");
  EXPECT_EQ(t.Grab().lookedAt, kNullEntity);
  t.Press(&InteractionFrame::grabPressed);
  EXPECT_EQ(t.physics.HeldEntity(), kNullEntity);
  EXPECT_LT(glm::length(t.physics.Velocity(crate)), 1e-4f) << "dropped while standing";

  // Running forward at 5 m/s, a throw along a view vector of any length leaves at about 19 m/s.
  CharacterInput run;
  run.desiredVelocity = {0, 0, -5};
  t.Frames(60, run);
  ASSERT_NEAR(t.physics.CharacterVelocity().z, -5.0f, 0.05f);
  ASSERT_TRUE(t.physics.Grab(crate));
  t.frame.cameraForward = {0, 0, -2};
  t.Press(&InteractionFrame::throwPressed);
  EXPECT_EQ(t.physics.HeldEntity(), kNullEntity);
  EXPECT_NEAR(t.physics.Velocity(crate).z, -19.0f, 0.1f);
}

TEST(InteractionTest, VrAimsFromTheControllerAndFallsBackToTheView) {
  constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
  InteractionLevel t;
  const Entity crate = t.AddBox("Crate", BodyType::Dynamic, {4, 1.0f, 0});
  t.AddBox("Ahead", BodyType::Dynamic, {0, 1.65f, -2});
  t.StartLevel();
  // The controller is 1.5 m from the crate, the eye 4 m: the controller's 3 m reach counts.
  t.frame.vrAim = {true, {2.5f, 1.0f, 0}, {1, 0, 0}};
  EXPECT_EQ(t.Grab().lookedAt, crate);
  for (glm::vec3 broken : {glm::vec3(0), glm::vec3(kNaN, 0, 0)}) {
    t.frame.vrAim.direction = broken;
    EXPECT_EQ(t.scene.registry.Get<NameComponent>(t.Grab().lookedAt).name, "Ahead") << "falls back to the view";
  }
  // A throw with a broken controller aim goes along the view.
  ASSERT_TRUE(t.physics.Grab(crate));
  t.Press(&InteractionFrame::throwPressed);
  EXPECT_NEAR(t.physics.Velocity(crate).z, -14.0f, 0.01f);
}

}  // namespace
}  // namespace qv
