// VR play's rules that need no headset: the graphics set and its undoing, eye-height
// calibration, frame statistics, the window's crop of the left eye, the controller mapping,
// snap turning, the pointer's smoothing and the aim dot's size.
#include <gtest/gtest.h>

#include <glm/gtc/quaternion.hpp>

#include "app/VrControls.h"
#include "app/VrGraphics.h"

namespace qv {
namespace {

TEST(VrGraphics, LightSetInVrAndTheDesktopValuesBackAfter) {
  RenderSettings settings;
  settings.aa = AntiAliasing::Taa;
  settings.shadow_resolution = 4096;
  settings.shadow_distance = 120.0f;
  settings.ssr = settings.motion_blur = settings.dof = settings.vrs = settings.occlusion = true;
  settings.ssao = settings.gi = settings.volumetrics = settings.contact_shadows = true;
  settings.render_scale = 0.75f;
  settings.light_cutoff = 0.01f;  // a script changed it on the desktop
  const DesktopGraphics desktop = SaveDesktopGraphics(settings);

  ApplyVrGraphics(settings, desktop, /*light=*/true);
  EXPECT_EQ(settings.aa, AntiAliasing::Msaa);
  EXPECT_EQ(settings.render_scale, 1.0f);
  EXPECT_FALSE(settings.ssr || settings.motion_blur || settings.dof || settings.vrs || settings.occlusion);
  EXPECT_FALSE(settings.ssao || settings.gi || settings.volumetrics || settings.contact_shadows);
  EXPECT_TRUE(settings.mirrors);
  EXPECT_TRUE(settings.fast_shadows);
  EXPECT_EQ(settings.shadow_resolution, 1024);
  EXPECT_EQ(settings.shadow_distance, 60.0f);
  EXPECT_EQ(settings.light_cutoff, 0.03f);

  RestoreDesktopGraphics(settings, desktop);
  EXPECT_EQ(settings.aa, AntiAliasing::Taa);
  EXPECT_EQ(settings.render_scale, 0.75f);
  EXPECT_TRUE(settings.ssr && settings.motion_blur && settings.dof && settings.vrs && settings.occlusion);
  EXPECT_TRUE(settings.ssao && settings.gi && settings.volumetrics && settings.contact_shadows);
  EXPECT_EQ(settings.shadow_resolution, 4096);
  EXPECT_EQ(settings.shadow_distance, 120.0f);
  EXPECT_FALSE(settings.mirrors);
  EXPECT_FALSE(settings.fast_shadows);
  EXPECT_EQ(settings.light_cutoff, 0.003f);

  // Full VR graphics keep the desktop's costly effects.
  ApplyVrGraphics(settings, desktop, /*light=*/false);
  EXPECT_TRUE(settings.ssao && settings.gi && settings.volumetrics && settings.contact_shadows);
  EXPECT_EQ(settings.shadow_resolution, 4096);
  EXPECT_EQ(settings.aa, AntiAliasing::Msaa);
}

TEST(VrGraphics, TheStartLineNamesTheDesktopAntiAliasing) {
  EXPECT_EQ(VrGraphicsLine(AntiAliasing::Taa, true),
            "VR: drawn with MSAA (the desktop's TAA kept for later), without reflections, motion blur, depth of field, "
            "shading rates or occlusion culling; light: no fog volumes, GI, contact shadows or SSAO (--vr-graphics "
            "full for all)");
  EXPECT_EQ(
      VrGraphicsLine(AntiAliasing::Msaa, false),
      "VR: drawn with MSAA (the desktop's MSAA kept for later), without reflections, motion blur, depth of field, "
      "shading rates or occlusion culling");
  EXPECT_NE(VrGraphicsLine(AntiAliasing::Off, false).find("the desktop's no AA kept"), std::string::npos);
}

TEST(VrEyeHeight, MeasuredAfterASecondFollowingOnlyAHigherHead) {
  EyeHeightCalibration eyes;
  std::vector<std::string> lines;
  double now = 10.0;
  auto run = [&](float height, double seconds) {
    for (double t = 0.0; t < seconds; t += 1.0 / 60.0) {
      now += 1.0 / 60.0;
      if (auto line = eyes.Update(height, now, 1.65f)) lines.push_back(*line);
    }
  };
  run(1.75f, 1.2);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "VR: eyes at 1.75 m in the room, 1.65 m in the game");
  EXPECT_NEAR(eyes.offset, -0.10f, 1e-4f);
  run(1.2f, 3.0);  // crouching keeps the standing calibration
  EXPECT_NEAR(eyes.offset, -0.10f, 1e-4f);
  run(1.80f, 8.0);  // 0.05 m higher: followed quietly, in steps of 2 cm
  EXPECT_EQ(lines.size(), 1u);
  EXPECT_NEAR(eyes.offset, -0.15f, 0.021f);
  EXPECT_LT(eyes.offset, -0.12f);
  run(1.95f, 8.0);  // 0.2 m above the logged height: logged again
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[1].find(" (the player stood up)"), std::string::npos) << lines[1];
  EXPECT_NEAR(eyes.offset, -0.30f, 0.021f);

  // A headset lying on the desk (below 0.5 m) is never measured.
  EyeHeightCalibration desk;
  for (int i = 0; i < 300; ++i) EXPECT_FALSE(desk.Update(0.1f, i / 60.0, 1.65f));
}

TEST(VrFrameStats, TenSecondsOfLateFramesSuggestLighterGraphics) {
  const float period = 1.0f / 90.0f;
  auto runUntilLine = [&](VrFrameStats& stats, float dt, int& frames) {
    std::optional<std::string> line;
    for (frames = 1; frames < 2000 && !(line = stats.Add(dt, period)); ++frames) {
    }
    return line.value_or("");
  };
  VrFrameStats stats;
  int frames = 0;
  std::string line = runUntilLine(stats, 1.3f * period, frames);
  EXPECT_NEAR(frames, 693, 1);
  EXPECT_EQ(line, "VR: 14.4 ms a frame on average (the headset wants 11.1 at 90 Hz), worst 14.4; " +
                      std::to_string(frames) + " of " + std::to_string(frames) +
                      " frames late: try --vr-graphics light, a lower --vr-scale or the Low preset");
  EXPECT_EQ(stats.frames, 0);  // counting starts again

  line = runUntilLine(stats, period, frames);
  EXPECT_EQ(line, "VR: 11.1 ms a frame on average (the headset wants 11.1 at 90 Hz), worst 11.1; 0 of " +
                      std::to_string(frames) + " frames late");
  // Before the first headset frame there is no period: nothing is counted.
  EXPECT_FALSE(stats.Add(20.0f, 0.0f));
  EXPECT_EQ(stats.frames, 0);
}

TEST(VrWindowCopy, TheEyeIsCroppedToTheWindowsShape) {
  // Wide window, square eye: the middle 2000 x 1125.
  EXPECT_EQ(CentreCrop({2000, 2000}, {1920, 1080}), glm::ivec4(0, 437, 2000, 1562));
  // Tall window: full height, middle width.
  EXPECT_EQ(CentreCrop({1000, 1000}, {500, 1000}), glm::ivec4(250, 0, 750, 1000));
  // Same shape: all of it.
  EXPECT_EQ(CentreCrop({1280, 720}, {1600, 900}), glm::ivec4(0, 0, 1280, 720));
}

TEST(VrControllers, TheMappingTable) {
  XrHand left, right;
  right.trigger = 0.5f;
  EXPECT_FALSE(VrControllerActions(left, right)[static_cast<int>(InputAction::Grab)]);
  right.trigger = 0.51f;
  EXPECT_TRUE(VrControllerActions(left, right)[static_cast<int>(InputAction::Grab)]);

  struct Case {
    void (*press)(XrHand& left, XrHand& right);
    InputAction action;
  };
  const Case cases[] = {
      {[](XrHand&, XrHand& r) { r.primary = true; }, InputAction::Jump},
      {[](XrHand& l, XrHand&) { l.stickClick = true; }, InputAction::Sprint},
      {[](XrHand&, XrHand& r) { r.squeeze = 0.61f; }, InputAction::Use},
      {[](XrHand& l, XrHand&) { l.trigger = 0.9f; }, InputAction::Throw},
      {[](XrHand& l, XrHand&) { l.squeeze = 0.7f; }, InputAction::Respawn},
      {[](XrHand& l, XrHand&) { l.secondary = true; }, InputAction::Pause},
      {[](XrHand&, XrHand& r) { r.secondary = true; }, InputAction::Crouch},
      {[](XrHand& l, XrHand&) { l.primary = true; }, InputAction::Holster},
      {[](XrHand&, XrHand& r) { r.stickClick = true; }, InputAction::SwitchWeapon},
  };
  for (const Case& c : cases) {
    XrHand l, r;
    c.press(l, r);
    const auto held = VrControllerActions(l, r);
    for (int a = 0; a < kInputActionCount; ++a) {
      EXPECT_EQ(held[a], a == static_cast<int>(c.action))
          << InputActionName(c.action) << " / " << InputActionName(InputAction(a));
    }
  }
  // A squeeze of 0.6 is not yet a grip.
  XrHand l, r;
  r.squeeze = 0.6f;
  EXPECT_FALSE(VrControllerActions(l, r)[static_cast<int>(InputAction::Use)]);
}

TEST(VrControllers, SnapTurnOncePerPush) {
  SnapTurn snap;
  float turned = 0.0f;
  for (float x : {0.0f, 1.0f, 1.0f, 1.0f, 0.5f, 0.8f}) turned += snap.Update(x);
  EXPECT_EQ(turned, 30.0f);  // still held past 0.3: no second step
  for (float x : {0.2f, 0.9f}) turned += snap.Update(x);
  EXPECT_EQ(turned, 60.0f);
  for (float x : {0.0f, -0.75f, -1.0f}) turned += snap.Update(x);
  EXPECT_EQ(turned, 30.0f);
}

TEST(VrControllers, AimSmoothingSettlesOnAStillHandAndForgetsALostOne) {
  AimSmoothing smoothing;
  XrPose aim;
  aim.valid = true;
  smoothing.Update(aim, 1.0f / 90.0f);
  EXPECT_TRUE(smoothing.valid);
  EXPECT_EQ(smoothing.smoothed, aim.orientation);
  // A 20 degree turn is followed part of the way in one frame and nearly all of it in a second.
  aim.orientation = glm::angleAxis(glm::radians(20.0f), glm::vec3(1, 0, 0));
  smoothing.Update(aim, 1.0f / 90.0f);
  const float first = glm::degrees(glm::angle(smoothing.smoothed));
  EXPECT_GT(first, 1.0f);
  EXPECT_LT(first, 20.0f);
  for (int i = 0; i < 90; ++i) smoothing.Update(aim, 1.0f / 90.0f);
  EXPECT_NEAR(glm::degrees(glm::angle(smoothing.smoothed)), 20.0f, 0.5f);
  // The same orientation with the opposite sign is the same pointing: no half-turn.
  aim.orientation = -aim.orientation;
  smoothing.Update(aim, 1.0f / 90.0f);
  EXPECT_NEAR(std::fabs(glm::dot(smoothing.smoothed, aim.orientation)), 1.0f, 1e-3f);
  smoothing.Update(XrPose{}, 1.0f / 90.0f);
  EXPECT_FALSE(smoothing.valid);
}

TEST(VrAimDot, ScaleKeepsItsApparentSize) {
  EXPECT_FLOAT_EQ(AimDotScale(10.0f), 0.04f);
  EXPECT_FLOAT_EQ(AimDotScale(0.1f), 0.0012f);
}

TEST(VrPanel, PlacedInFrontOfTheHeadAndPointedAtByTheControllers) {
  XrPose head;
  head.valid = true;
  head.position = {0.0f, 1.6f, 0.0f};
  XrPose panel;
  bool placed = false;
  ASSERT_TRUE(PlaceVrPanel(panel, placed, false, head));
  EXPECT_NEAR(glm::length(panel.position - glm::vec3(0.0f, 1.45f, -1.4f)), 0.0f, 1e-5f);
  EXPECT_NEAR(glm::length(panel.orientation * glm::vec3(0, 0, 1) - glm::vec3(0, 0, 1)), 0.0f, 1e-5f);
  // Drawn last frame and still in view: it stays, also when the head turns 40 degrees.
  head.orientation = glm::angleAxis(glm::radians(40.0f), glm::vec3(0, 1, 0));
  EXPECT_FALSE(PlaceVrPanel(panel, placed, true, head));
  // 60 degrees: placed again ahead of the head, facing it.
  head.orientation = glm::angleAxis(glm::radians(60.0f), glm::vec3(0, 1, 0));
  EXPECT_TRUE(PlaceVrPanel(panel, placed, true, head));
  const glm::vec3 toHead = head.position - panel.position;
  EXPECT_NEAR(glm::dot(panel.orientation * glm::vec3(0, 0, 1), glm::normalize(glm::vec3(toHead.x, 0, toHead.z))), 1.0f,
              1e-4f);
  // Not drawn in the last frame (the menu was closed): placed anew where the head looks.
  EXPECT_TRUE(PlaceVrPanel(panel, placed, false, head));

  head.orientation = glm::quat(1, 0, 0, 0);
  PlaceVrPanel(panel, placed, false, head);
  XrPose aim;
  aim.valid = true;
  aim.position = {0.0f, 1.45f, 0.0f};
  auto centre = VrPanelPointer(panel, aim);
  ASSERT_TRUE(centre);
  EXPECT_NEAR(centre->x, 640.0f, 0.01f);
  EXPECT_NEAR(centre->y, 360.0f, 0.01f);
  aim.position = {0.3f, 1.45f + 0.675f / 4.0f, 0.0f};  // right and up: a quarter in from the top right
  auto corner = VrPanelPointer(panel, aim);
  ASSERT_TRUE(corner);
  EXPECT_NEAR(corner->x, 960.0f, 0.05f);
  EXPECT_NEAR(corner->y, 180.0f, 0.05f);
  aim.position = {2.0f, 1.45f, 0.0f};  // beside the panel
  EXPECT_FALSE(VrPanelPointer(panel, aim));
  aim.position = {0.0f, 1.45f, 0.0f};
  aim.orientation = glm::angleAxis(glm::pi<float>(), glm::vec3(0, 1, 0));  // pointing away
  EXPECT_FALSE(VrPanelPointer(panel, aim));
  aim.orientation = glm::angleAxis(glm::radians(90.0f), glm::vec3(0, 1, 0));  // along the plane
  EXPECT_FALSE(VrPanelPointer(panel, aim));
  EXPECT_FALSE(VrPanelPointer(panel, XrPose{}));
}

TEST(VrPlaySpace, TheYawRotationLooksAlongTheCameraYaw) {
  // Yaw -90 looks along -Z (no turn); yaw 0 along +X.
  EXPECT_NEAR(glm::length(VrYawRotation(-90.0f) * glm::vec3(0, 0, -1) - glm::vec3(0, 0, -1)), 0.0f, 1e-6f);
  EXPECT_NEAR(glm::length(VrYawRotation(0.0f) * glm::vec3(0, 0, -1) - glm::vec3(1, 0, 0)), 0.0f, 1e-6f);
}

}  // namespace
}  // namespace qv
