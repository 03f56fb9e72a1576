// The VR frame: the play space placed under the player, the camera and the scripts' records
// from the tracked poses, the controllers as input, and both eyes drawn into the headset with
// the left one copied into the window.
#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>
#include <imgui.h>
#include <imgui_impl_opengl3.h>

#include <cfloat>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <string>
#include <glm/gtc/matrix_transform.hpp>

#include "app/Application.h"
#include "app/core/Log.h"
#include "platform/Environment.h"
#include "render/Gl.h"

namespace qv {
namespace {

// The local axes of a tracked pose: it looks along -Z with +Y up.
constexpr glm::vec3 kForward{0.0f, 0.0f, -1.0f};
constexpr glm::vec3 kUp{0.0f, 1.0f, 0.0f};

}  // namespace

// The order matters: the calibration sets the lift, the lift and origin define toWorld, and the
// camera, hands and held items are all placed through it.
void Application::UpdateVrPose() {
  const XrPose head = xr_.Head();
  // Tracking lost for a frame: the camera, hands and scripts keep last frame's values.
  if (!head.valid) return;
  const float standing = player_.eyeHeight;
  // A seated space takes the standing height as its lift and needs no calibration.
  if (xr_.IsRoomScale() && xr_.IsFocused()) {
    if (auto line = eyeHeight_.Update(head.position.y, glfwGetTime(), standing)) Log(kLogInfo, "%s", line->c_str());
  }
  // A seated play space has its origin at the eyes; a room-scale one on the floor.
  const glm::vec3 lift(0.0f, xr_.IsRoomScale() ? eyeHeight_.offset : standing, 0.0f);
  const glm::quat yaw = VrYawRotation(vrYaw_);

  // The head stands over the physics character only in normal play; with a held camera, while
  // flying or without a player, the camera's own position lowered by the standing height is the
  // anchor.
  const bool onCharacter = scene_.settings.playerEnabled && !context_.level.cameraHeld && !player_.flying;
  const glm::vec3 anchor =
      onCharacter ? physics_.CharacterPosition() : camera_.position - glm::vec3(0.0f, standing, 0.0f);
  // Subtracting the turned horizontal head offset puts the head exactly over the anchor, wherever
  // the player stands in the room. With the head at x 0.4, z 0.2 and no turn, the origin lies at
  // the anchor minus (0.4, 0, 0.2). A snap turn therefore pivots about the head, not about the
  // room's centre.
  vrOrigin_ = anchor - yaw * glm::vec3(head.position.x, 0.0f, head.position.z);
  auto toWorld = [&](const glm::vec3& p) { return vrOrigin_ + yaw * (p + lift); };

  camera_.position = toWorld(head.position);
  const glm::quat orientation = yaw * head.orientation;
  const glm::vec3 forward = orientation * kForward;
  // The angles are derived from the tracked direction, so code that reads yaw and pitch follows
  // the headset; roll survives only in the up vector below.
  camera_.yaw = glm::degrees(std::atan2(forward.z, forward.x));
  camera_.pitch = glm::degrees(std::asin(std::clamp(forward.y, -1.0f, 1.0f)));
  playerBody_.yaw = camera_.yaw;
  context_.vrHead = {true, camera_.position, forward, orientation * kUp};

  for (int h = 0; h < 2; ++h) {
    const XrHand& hand = xr_.HandState(h == 1 ? Hand::Right : Hand::Left);
    VrHandRecord& record = context_.vrHands[h];
    record.active = hand.grip.valid;
    // Without a valid grip the record keeps its last position and directions, and only its active
    // flag tells that they are stale.
    if (hand.grip.valid) {
      const glm::quat grip = yaw * hand.grip.orientation;
      record.position = toWorld(hand.grip.position);
      record.forward = grip * kForward;
      record.up = grip * kUp;
    }
    if (hand.aim.valid) {
      // The filter covers the right hand only and works in play space. The yaw is applied after
      // it, so a snap turn reaches the pointer at once instead of being smoothed.
      const glm::quat aim = h == 1 && aimSmoothing_.valid ? aimSmoothing_.smoothed : hand.aim.orientation;
      record.aimPosition = toWorld(hand.aim.position);
      record.aimForward = (yaw * aim) * kForward;
    }
    record.trigger = hand.trigger;
    record.grip = hand.squeeze;
    record.primary = hand.primary;
    record.secondary = hand.secondary;
    record.stickClick = hand.stickClick;
    record.stickX = hand.stick.x;
    record.stickY = hand.stick.y;
    // The hand model may not exist in this scene, so its root entity is checked before use.
    if (hand.grip.valid && scene_.registry.Valid(vrHands_.root[h])) {
      Transform& root = scene_.registry.Get<Transform>(vrHands_.root[h]);
      root.position = record.position;
      root.rotation = yaw * hand.grip.orientation;
    }
    PoseVrFingers(vrHands_, scene_, h, hand.trigger, hand.squeeze, hand.primary || hand.secondary || hand.stickClick,
                  hand.grip.valid, glfwGetTime());
  }
  const XrHand& right = xr_.HandState(Hand::Right);
  if (right.grip.valid) {
    // The smoothed aim comes first so that a held item points the way aimForward does; the raw aim
    // and then the grip take over when there is none.
    const glm::quat controller = aimSmoothing_.valid ? aimSmoothing_.smoothed
                                 : right.aim.valid   ? right.aim.orientation
                                                     : right.grip.orientation;
    HeldItemsFollow(vrHands_, scene_, playerBody_, yaw * controller, context_.vrHands[1].position);
  }
  UpdateVrAimDot(vrHands_, scene_, physics_, context_, paused_, camera_.position);
  // Comes last, so the hand roots moved above have current world transforms when the eyes are
  // drawn.
  scene_.UpdateWorldTransforms();
}

// Fills the head and right-hand records from the ordinary camera and input, so code that reads
// them can run without a headset. The left hand gets a model pose but no record.
void Application::UpdateFakeVr() {
  // Degrees above the view that the pointer aims; text that is no finite number counts as 0.
  const std::optional<std::string> text = platform::GetEnv("QV_FAKE_VR");
  double a = text ? std::strtod(text->c_str(), nullptr) : 0.0;
  if (!std::isfinite(a)) a = 0.0;
  const float angle = glm::radians(static_cast<float>(a));
  const glm::vec3 f = camera_.Forward(), r = camera_.Right(), u = glm::cross(r, f);

  context_.vrActive = true;
  context_.vrHead = {true, camera_.position, f, u};
  VrHandRecord& right = context_.vrHands[1];
  // The hand is held 0.25 m below, 0.45 m ahead and 0.15 m to the right of the eyes, along the
  // view's own axes.
  const glm::vec3 grip = camera_.position - 0.25f * u + 0.45f * f + 0.15f * r;
  right.active = true;
  right.position = grip;
  right.aimPosition = grip + 0.05f * f;
  // An angle of 0 aims along the view; 30 gives 0.87 f + 0.5 u, above it.
  right.aimForward = glm::normalize(std::cos(angle) * f + std::sin(angle) * u);
  right.forward = right.aimForward;

  // n becomes the model's +Z, so its -Z points up along the view and leans about 20 degrees
  // forward. The cross product completes a right-handed set of axes, which quat_cast needs.
  const glm::vec3 n = -glm::normalize(0.94f * u + 0.34f * f);
  const glm::quat k = glm::normalize(glm::quat_cast(glm::mat3(r, glm::cross(n, r), n)));
  for (int h = 0; h < 2; ++h) {
    if (!scene_.registry.Valid(vrHands_.root[h])) continue;
    Transform& root = scene_.registry.Get<Transform>(vrHands_.root[h]);
    root.position = h == 0 ? grip - 0.3f * r : grip;
    root.rotation = k;
  }
  const double now = glfwGetTime();
  // Buttons are on or off, so the fingers get either 0 or 1 where a controller gives values
  // between.
  const float trigger = input_.IsDown(InputAction::Grab) ? 1.0f : 0.0f;
  const float squeeze = input_.IsDown(InputAction::Use) ? 1.0f : 0.0f;
  for (int h = 0; h < 2; ++h) PoseVrFingers(vrHands_, scene_, h, trigger, squeeze, false, true, now);
  HeldItemsFollow(vrHands_, scene_, playerBody_, glm::quatLookAt(right.aimForward, u), grip);
  UpdateVrAimDot(vrHands_, scene_, physics_, context_, paused_, camera_.position);
  scene_.UpdateWorldTransforms();
}

void Application::RenderVr(float dt) {
  if (auto line = vrStats_.Add(dt, xr_.FramePeriod())) Log(kLogInfo, "%s", line->c_str());
  // Menus may have changed these fields; VR keeps its own set while it runs.
  ApplyVrGraphics();
  // Runs before either eye is drawn, because both use the vrOrigin_ it computes.
  UpdateVrPose();

  ImDrawData* ui = ImGui::GetDrawData();
  // UpdateVrPanelPointer reads this in the next UI frame: a menu that was not drawn is placed anew
  // before the head when it opens again.
  vrPanelDrawn_ = ui != nullptr && ui->CmdListsCount > 0 && vrPanelPlaced_;
  Xr::Panel panel;
  panel.pose = vrPanel_;
  panel.width = kVrPanelWidth;
  panel.draw = [ui](unsigned framebuffer, int width, int height) {
    gl::glBindFramebuffer(GL_FRAMEBUFFER, framebuffer);
    gl::glViewport(0, 0, width, height);
    // The UI's colours are written as they are, without a further sRGB conversion. Clearing to
    // zero alpha leaves the area around the windows empty.
    gl::glDisable(GL_FRAMEBUFFER_SRGB);
    gl::glClearColor(0.0f, 0.0f, 0.0f, 0.0f);
    gl::glClear(GL_COLOR_BUFFER_BIT);
    ImGui_ImplOpenGL3_RenderDrawData(ui);
  };

  const glm::ivec2 windowSize = window_.FramebufferSize();
  const glm::quat yaw = VrYawRotation(vrYaw_);
  // Must be the same lift as in UpdateVrPose, or the eyes would be drawn at another height than
  // the camera and the hands.
  const glm::vec3 lift(0.0f, xr_.IsRoomScale() ? eyeHeight_.offset : player_.eyeHeight, 0.0f);
  xr_.RenderFrame(
      [&](int index, const Xr::Eye& eye) {
        // Works on a copy, so the per-eye overrides never reach camera_, which the second eye
        // starts from again.
        Camera view = camera_;
        const glm::vec3 position = vrOrigin_ + yaw * (eye.position + lift);
        const glm::quat orientation = yaw * eye.orientation;
        view.position = position;
        view.override = true;
        view.overrideForward = orientation * kForward;
        view.overrideUp = orientation * kUp;
        // The view matrix is the inverse of the eye's pose in the world.
        view.overrideView = glm::inverse(glm::translate(glm::mat4(1.0f), position) * glm::mat4_cast(orientation));
        view.overrideProjection = Xr::ProjectionFromFov(eye, camera_.nearPlane, camera_.farPlane);
        // The full vertical opening: 0.8 rad up and -0.9 rad down give about 97 degrees.
        view.fov = glm::degrees(eye.angleUp - eye.angleDown);
        renderer_.settings.output_framebuffer = eye.framebuffer;
        // Time-based effects advance once a frame.
        renderer_.Render(scene_, view, {eye.width, eye.height}, index == 0 ? dt : 0.0f);
        // The left eye alone feeds the window. A minimised window can have a size of zero, which
        // CentreCrop could not divide by.
        if (index == 0 && windowSize.x >= 1 && windowSize.y >= 1) {
          const glm::ivec4 source = CentreCrop({eye.width, eye.height}, windowSize);
          gl::glBindFramebuffer(GL_READ_FRAMEBUFFER, eye.framebuffer);
          gl::glBindFramebuffer(GL_DRAW_FRAMEBUFFER, 0);
          gl::glBlitFramebuffer(source.x, source.y, source.z, source.w, 0, 0, windowSize.x, windowSize.y,
                                GL_COLOR_BUFFER_BIT, GL_LINEAR);
        }
      },
      vrPanelDrawn_ ? &panel : nullptr);
  // Points the renderer back at the window's framebuffer, so a later frame without the headset
  // does not draw into an eye image.
  renderer_.settings.output_framebuffer = 0;
  gl::glBindFramebuffer(GL_FRAMEBUFFER, 0);
  gl::glViewport(0, 0, windowSize.x, windowSize.y);
}

// BeginUiFrame calls this after the GLFW backend's NewFrame, so the panel's size and pointer
// replace the window's and the mouse's values.
void Application::UpdateVrPanelPointer() {
  ImGuiIO& io = ImGui::GetIO();
  io.DisplaySize = ImVec2(static_cast<float>(Xr::kPanelWidth), static_cast<float>(Xr::kPanelHeight));
  io.DisplayFramebufferScale = ImVec2(1.0f, 1.0f);
  PlaceVrPanel(vrPanel_, vrPanelPlaced_, vrPanelDrawn_, xr_.Head());
  bool hit = false;
  if ((paused_ || context_.level.cursorVisible) && vrPanelPlaced_) {
    // The left hand is tried first and the loop ends at a hit, so it has the pointer when both
    // hands aim at the panel.
    for (int h = 0; h < 2 && !hit; ++h) {
      const XrHand& hand = xr_.HandState(h == 1 ? Hand::Right : Hand::Left);
      if (auto pointer = VrPanelPointer(vrPanel_, hand.aim)) {
        io.MousePos = ImVec2(pointer->x, pointer->y);
        io.MouseDown[0] = hand.trigger > 0.5f;
        hit = true;
      }
    }
  }
  if (!hit) {
    // Dear ImGui takes this position as no mouse at all, so nothing stays hovered; the button is
    // released with it.
    io.MousePos = ImVec2(-FLT_MAX, -FLT_MAX);
    io.MouseDown[0] = false;
  }
  // Dear ImGui ignores the gamepad entries of NavInputs unless this flag is set.
  io.BackendFlags |= ImGuiBackendFlags_HasGamepad;
  const glm::vec2 stick = xr_.HandState(Hand::Left).stick;
  // Each direction has its own non-negative input, so the stick is split by sign: y = 0.7 gives up
  // 0.7 and down 0. Deflections up to 0.5 count as rest.
  auto analog = [](float v) { return v > 0.5f ? v : 0.0f; };
  io.NavInputs[ImGuiNavInput_LStickUp] = analog(stick.y);
  io.NavInputs[ImGuiNavInput_LStickDown] = analog(-stick.y);
  io.NavInputs[ImGuiNavInput_LStickLeft] = analog(-stick.x);
  io.NavInputs[ImGuiNavInput_LStickRight] = analog(stick.x);
  io.NavInputs[ImGuiNavInput_Activate] = xr_.HandState(Hand::Right).primary ? 1.0f : 0.0f;
  io.NavInputs[ImGuiNavInput_Cancel] = xr_.HandState(Hand::Right).secondary ? 1.0f : 0.0f;
}

void Application::UpdateVrInput() {
  // Cleared before the focus check, so a button held when focus is lost does not stay pressed.
  input_.vrActions.fill(false);
  input_.vrStick = glm::vec2(0.0f);
  for (const HapticRequest& pulse : context_.hapticQueue)
    xr_.Haptic(pulse.right ? Hand::Right : Hand::Left, pulse.amplitude, pulse.seconds);
  // The queue is emptied even without focus, so old pulses do not pile up and play later.
  context_.hapticQueue.clear();
  if (!xr_.IsFocused()) return;
  const double now = glfwGetTime();
  // After a spell without focus the difference can be long; the filter clamps it to 0.1 s.
  aimSmoothing_.Update(xr_.HandState(Hand::Right).aim, static_cast<float>(now - aimSmoothingTime_));
  aimSmoothingTime_ = now;
  const XrHand& left = xr_.HandState(Hand::Left);
  const XrHand& right = xr_.HandState(Hand::Right);
  input_.vrStick = left.stick;
  input_.vrActions = VrControllerActions(left, right);
  // Adds 30 degrees, 0 or -30; UpdateVrPose and RenderVr both read the result, so the camera and
  // the eyes turn together.
  vrYaw_ += snapTurn_.Update(right.stick.x);
}

}  // namespace qv
