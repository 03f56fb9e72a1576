// The player controller: walking, flying, crouching, looking, the third-person boom and the body
// clip choice.
#include <gtest/gtest.h>

#include <glm/geometric.hpp>

#include <cmath>
#include <string>

#include "sim/PlayerController.h"
#include "tests/sim/PhysicsTestScene.h"

namespace qv {
namespace {

// One step at 60 Hz. The flying test passes half a second and a second instead, so its distances
// are simply speed times time.
constexpr float kFrame = 1.0f / 60.0f;

// Yaw -90 with pitch 0 looks level along -Z, so forward input shows as negative z and a move to
// the right as positive x.
Camera LookingAlongMinusZ() {
  Camera camera;
  camera.position = glm::vec3(0.0f);
  camera.yaw = -90.0f;
  camera.pitch = 0.0f;
  return camera;
}

// Walking gives 4.5 m/s, sprinting 8 and crouching 2.2. The last row also holds sprint and jump,
// so it shows that crouching overrides both.
TEST(PlayerControllerTest, WalkingSpeedsAndJumps) {
  struct Case {
    const char* name;
    bool sprint, crouching, jumpPressed;
    float speed;
    bool jump;
  } cases[] = {
      {"walk", false, false, true, 4.5f, true},
      {"sprint", true, false, false, 8.0f, false},
      {"crouched walks slowly and cannot jump", true, true, true, 2.2f, false},
  };
  for (const Case& c : cases) {
    PlayerController controller;
    // Speed and jump depend on this state, not on the crouch button, which the input leaves
    // unpressed.
    controller.crouching = c.crouching;
    Camera camera = LookingAlongMinusZ();
    PlayerInput input;
    input.move = {0, 1};
    input.sprint = c.sprint;
    input.jumpPressed = c.jumpPressed;
    const CharacterInput out = controller.Update(input, camera, kFrame);
    EXPECT_NEAR(out.desiredVelocity.z, -c.speed, 1e-4f) << c.name;
    EXPECT_NEAR(out.desiredVelocity.x, 0.0f, 1e-4f) << c.name;
    // Horizontal velocity never carries the jump: that goes out through the flag and its speed.
    // The speed is 5.5 even when the flag is false, so a caller must test the flag.
    EXPECT_EQ(out.desiredVelocity.y, 0.0f) << c.name;
    EXPECT_EQ(out.jump, c.jump) << c.name;
    EXPECT_EQ(out.jumpSpeed, 5.5f) << c.name;
  }

  // Right is +X when looking along -Z; a script's move and sprint replace the input's.
  PlayerController controller;
  Camera camera = LookingAlongMinusZ();
  PlayerInput input;
  input.move = {0, 1};
  // The script's move is (1, 0) and the input's (0, 1). Were the two added instead of replaced, z
  // would not be 0.
  const CharacterInput scripted = controller.Update(input, camera, kFrame, glm::vec2(1, 0), true);
  EXPECT_NEAR(scripted.desiredVelocity.x, 8.0f, 1e-4f);
  EXPECT_NEAR(scripted.desiredVelocity.z, 0.0f, 1e-4f);

  // A camera looking straight down (a VR override) walks along -Z instead of dividing by zero.
  camera.override = true;
  camera.overrideForward = {0, -1, 0};
  // No scripted move or sprint is passed here, so the input's own forward walk applies again at
  // 4.5. A NaN would fail the exact comparison, as it equals nothing.
  const CharacterInput down = controller.Update(input, camera, kFrame);
  EXPECT_EQ(down.desiredVelocity, glm::vec3(0, 0, -4.5f));
}

TEST(PlayerControllerTest, FlyingMovesTheCameraOnlyAndSprintsThreeTimesAsFast) {
  PlayerController controller;
  Camera camera = LookingAlongMinusZ();
  PlayerInput input;
  input.flyPressed = true;
  input.move = {0, 1};
  input.sprint = true;
  input.jumpPressed = true;
  input.crouchHeld = true;
  // The fly toggle takes effect before the movement of the same call: the camera already travels
  // at 3 x 12 = 36 m/s, which is 18 m in half a second, while the character gets no velocity and
  // no jump.
  const CharacterInput out = controller.Update(input, camera, 0.5f);
  EXPECT_TRUE(controller.flying);
  EXPECT_FALSE(controller.crouchRequested) << "no crouch while flying";
  EXPECT_EQ(out.desiredVelocity, glm::vec3(0.0f));
  EXPECT_FALSE(out.jump);
  EXPECT_NEAR(camera.position.z, -36.0f * 0.5f, 1e-3f);

  // Clearing the input also drops flyPressed; left set, it would switch flying off again in the
  // next call. Without sprint the climb is 12 m/s for one second.
  input = {};
  input.flyUpHeld = true;
  controller.Update(input, camera, 1.0f);
  EXPECT_NEAR(camera.position.y, 12.0f, 1e-3f);

  // Fly and view toggle only while allowed.
  controller.flyAllowed = false;
  controller.viewSwitch = false;
  input = {};
  // A press that is not allowed leaves the state as it was: flying stays on rather than being
  // forced off.
  input.flyPressed = input.viewPressed = true;
  controller.Update(input, camera, kFrame);
  EXPECT_TRUE(controller.flying);
  EXPECT_FALSE(controller.thirdPerson);
  controller.flyAllowed = controller.viewSwitch = true;
  // The buttons were reported pressed in the previous call too and still toggle here, so a caller
  // must set them for one call per press.
  controller.Update(input, camera, kFrame);
  EXPECT_FALSE(controller.flying);
  EXPECT_TRUE(controller.thirdPerson);
}

TEST(PlayerControllerTest, CrouchLowersTheEyeOverAboutASixthOfASecond) {
  PlayerController controller;
  Camera camera = LookingAlongMinusZ();
  PlayerInput input;
  input.crouchHeld = true;
  controller.Update(input, camera, kFrame);
  EXPECT_TRUE(controller.crouchRequested);
  // The button stays held, so the request ends because of the permission alone.
  controller.crouchAllowed = false;
  controller.Update(input, camera, kFrame);
  EXPECT_FALSE(controller.crouchRequested) << "disallowing cancels the request at once";

  controller.crouching = true;  // what the physics world granted
  int frames = 0;
  // The eye follows the granted state even though crouchAllowed is still false. The cap of 100
  // frames turns an offset that never arrives into a failed check instead of an endless loop.
  while (controller.crouchOffset < 0.65f - 1e-5f && frames < 100) {
    controller.Update(input, camera, kFrame);
    ++frames;
  }
  EXPECT_NEAR(controller.crouchOffset, 0.65f, 1e-5f);
  // Ten frames last 0.167 s and pass; eleven last 0.183 s and do not.
  EXPECT_NEAR(frames * kFrame, 0.16f, 0.01f);
  controller.Update(input, camera, kFrame);
  EXPECT_NEAR(controller.crouchOffset, 0.65f, 1e-5f) << "no overshoot";
}

TEST(PlayerControllerTest, PitchIsClampedAndYawStaysWithinOneTurn) {
  PlayerController controller;
  Camera camera = LookingAlongMinusZ();
  PlayerInput input;
  // Negative look.y raises the pitch. The limit of 89 degrees stops short of vertical, where the
  // forward direction has no horizontal part left.
  input.look = {0, -1e6f};
  controller.Update(input, camera, kFrame);
  EXPECT_EQ(camera.pitch, 89.0f);
  input.look = {0, 1e6f};
  controller.Update(input, camera, kFrame);
  EXPECT_EQ(camera.pitch, -89.0f);

  // 179 + 3 = 182, which wraps to 182 - 360 = -178.
  camera.yaw = 179.0f;
  input.look = {3, 0};
  controller.Update(input, camera, kFrame);
  EXPECT_NEAR(camera.yaw, -178.0f, 1e-4f);
  // The range includes -180 but not 180, so 180, 540 and -900 all become -180, and 1e7 becomes
  // -80. The last two values lie where float rounding could push a result onto the excluded end.
  for (float yaw : {-180.0f, 180.0f, 540.0f, -900.0f, 1e7f, -1e-7f, 179.99999f}) {
    const float wrapped = WrapDegrees(yaw);
    EXPECT_GE(wrapped, -180.0f) << yaw;
    EXPECT_LT(wrapped, 180.0f) << yaw;
    // The same direction: a whole number of turns away (exact in double).
    const double turns = (static_cast<double>(yaw) - wrapped) / 360.0;
    EXPECT_NEAR(turns, std::round(turns), 1e-6) << yaw;
  }
}

TEST(PlayerControllerTest, BoomStopsShortOfAWallButNeverCloserThanATenth) {
  PlayerController controller;
  controller.thirdPerson = true;
  Camera camera = LookingAlongMinusZ();
  // The boom points back (+Z) and a little to the right.
  const glm::vec3 boom = glm::normalize(0.35f * camera.Right() - 3.5f * camera.Forward());
  // The full boom is 3.517 m long and boom.z is 0.995. A wall 1 m behind is met after 1.005 m, and
  // stopping 0.2 m short leaves 0.805. At 0.25 m the same sum gives 0.051, which is raised to 0.1.
  struct Case {
    float wallBehind;  // metres from the eye along +Z
    float expected;    // camera distance from the eye
  } cases[] = {
      {1.0f, 1.0f / boom.z - 0.2f},
      {0.25f, 0.1f},
      {100.0f, std::sqrt(3.5f * 3.5f + 0.35f * 0.35f)},
  };
  for (const Case& c : cases) {
    test::PhysicsTestScene t;
    const float eyeY = 1.65f;
    // The box is 1 m deep, so a centre 0.5 m further back puts its near face exactly at
    // wallBehind. Its height is centred on the eye, 1.65 m above the feet.
    t.AddBox("Wall", BodyType::Static, {0, eyeY, c.wallBehind + 0.5f}, {20, 20, 1});
    const Entity player = t.scene.CreateEntity("Player");
    t.Build();
    t.world.CreateCharacter({0, 0, 0}, player);
    controller.CameraPosition(camera, t.world);
    const glm::vec3 eye = controller.EyePosition(t.world);
    EXPECT_NEAR(glm::length(camera.position - eye), c.expected, 1e-3f) << c.wallBehind;
    // A shortened boom keeps its direction: the camera slides along the same line towards the eye.
    EXPECT_NEAR(glm::dot(glm::normalize(camera.position - eye), boom), 1.0f, 1e-4f) << c.wallBehind;
  }

  // First person: at the eye. Flying: left where it is.
  test::PhysicsTestScene t;
  const Entity player = t.scene.CreateEntity("Player");
  t.Build();
  t.world.CreateCharacter({1, 2, 3}, player);
  controller.thirdPerson = false;
  controller.crouchOffset = 0.5f;
  controller.CameraPosition(camera, t.world);
  EXPECT_EQ(camera.position, glm::vec3(1, 2 + 1.65f - 0.5f, 3));
  controller.flying = true;
  camera.position = {9, 9, 9};
  controller.CameraPosition(camera, t.world);
  EXPECT_EQ(camera.position, glm::vec3(9, 9, 9));
}

TEST(PlayerControllerTest, ClipChoiceBySpeedAndState) {
  // With reference speeds of 1.4 and 2.6, the rate is speed over reference, held between 0.6 and
  // 1.7 for walking and at most 1.9 for running. So 4.5 / 1.4 = 3.2 becomes 1.7, and 0.4 / 1.4 =
  // 0.29 becomes 0.6. Walking starts at 0.4 m/s and running at 6.25, halfway between 4.5 and 8.
  struct Case {
    float speed;
    bool airborne, hasJump, crouching, hasCrouch;
    const char* clip;
    float rate;
  } cases[] = {
      {4.5f, false, false, false, false, "player_walk", 1.7f},
      {8.0f, false, false, false, false, "player_run", 1.9f},
      {0.39f, false, false, false, false, "player_idle", 1.0f},
      {0.4f, false, false, false, false, "player_walk", 0.6f},
      {6.25f, false, false, false, false, "player_run", 6.25f / 2.6f < 1.9f ? 6.25f / 2.6f : 1.9f},
      {3.0f, true, false, false, false, nullptr, 0.4f},
      {3.0f, true, true, false, false, "player_jump", 1.0f},
      {0.2f, false, false, true, true, "player_crouch", 1.0f},
      {2.2f, false, false, true, true, "player_crouch_walk", 1.0f},
      {2.2f, false, false, true, false, "player_walk", 2.2f / 1.4f},
  };
  for (const Case& c : cases) {
    const PlayerClipChoice choice =
        ChoosePlayerClip(c.speed, c.airborne, 1.4f, 2.6f, c.hasJump, c.crouching, c.hasCrouch);
    // The clip may be null, as when airborne without a jump clip, and a std::string must not be
    // built from null.
    EXPECT_EQ(std::string(choice.clip ? choice.clip : "none"), std::string(c.clip ? c.clip : "none")) << c.speed;
    EXPECT_NEAR(choice.rate, c.rate, 1e-4f) << c.speed;
  }
}

// One reading of a body model's clip speeds serves the local player and every remote avatar.
TEST(PlayerControllerTest, ReferenceSpeedsFromModelProperties) {
  struct Case {
    const char* properties;
    float walk, run;
  } cases[] = {
      {R"({"qv_walk_speed": 1.2, "qv_run_speed": 3.5})", 1.2f, 3.5f},
      {R"({"qv_walk_speed": 0.1, "qv_run_speed": -4})", 0.3f, 0.3f},      // raised to the slowest
      {R"({"qv_walk_speed": "fast", "qv_run_speed": [1]})", 1.1f, 2.2f},  // not numbers: kept
      {R"({"qv_walk_speed": 1e300, "qv_run_speed": 2})", 1.1f, 2.0f},     // beyond a float: kept
      {R"({"qv_run_speed": 4})", 1.1f, 4.0f},                             // absent: kept
      {R"([{"qv_walk_speed": 2}])", 1.1f, 2.2f},                          // not an object
      {"{\"qv_walk_speed\": 2", 1.1f, 2.2f},                              // not JSON
  };
  for (const Case& c : cases) {
    // Both speeds are passed in and overwritten only by a usable number, each on its own: a bad
    // walk speed does not stop the run speed from being read.
    float walk = 1.1f, run = 2.2f;
    ReadReferenceSpeeds(c.properties, walk, run);
    EXPECT_FLOAT_EQ(walk, c.walk) << c.properties;
    EXPECT_FLOAT_EQ(run, c.run) << c.properties;
  }
}

}  // namespace
}  // namespace qv
