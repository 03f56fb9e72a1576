// The frame loop: time, events and input, the time-out, pause and cursor, the development keys,
// the simulation of an unpaused frame, and the requests scripts left in the game context.
#include <GLFW/glfw3.h>
#include <imgui.h>
#include <imgui_impl_glfw.h>
#include <imgui_impl_opengl3.h>
#include <imgui_impl_vulkan.h>
#include <glm/gtc/quaternion.hpp>

#include <algorithm>
#include <cmath>
#include <span>

#include "app/Application.h"
#include "app/core/Log.h"

namespace qv {
namespace {

constexpr float kMaxFrameStep = 0.1f;          // seconds: a stall never makes a huge step
constexpr float kScreenshotFrameStep = 1.0f / 60.0f;

// Moves `value` toward `target` by at most `step`, never past it.
float MoveToward(float value, float target, float step) {
  if (value < target) return std::min(value + step, target);
  return std::max(value - step, target);
}

}  // namespace

void Application::RunFrames() {
  previousTime_ = glfwGetTime();
  framesPresented_ = 0;
  const bool screenshotMode = !options_.screenshotPath.empty();
  while (!window_.ShouldClose()) {
    double now = glfwGetTime();
    float dt = screenshotMode ? kScreenshotFrameStep
                              : std::min(static_cast<float>(now - previousTime_), kMaxFrameStep);
    if (Frame(now, dt)) previousTime_ = now;
  }
}

bool Application::Frame(double now, float dt) {
  const bool screenshotMode = !options_.screenshotPath.empty();
  window_.Poll();
  input_.Update(window_);

  watchdog_.Beat();
  if (options_.timeout > 0.0f && now > options_.timeout) {
    Log(kLogWarn, "Timed out after %.0f s", options_.timeout);
    timedOut_ = true;
    window_.Close();
  }

  if (useVulkan_) {
    ImGui_ImplVulkan_NewFrame();
  } else {
    ImGui_ImplOpenGL3_NewFrame();
  }
  ImGui_ImplGlfw_NewFrame();
  ImGui::NewFrame();
  context_.inUiFrame = true;

  // Pause key, and a click outside any UI window resumes.
  bool resumedByClick = false;
  if (input_.WasPressed(InputAction::Pause) && !screenshotMode && (context_.pauseAllowed || paused_)) {
    paused_ = !paused_;
    audio_.SetPaused(paused_);
    if (!paused_) SaveSettings();
  }
  if (paused_ && !context_.cursorVisible && !ImGui::GetIO().WantCaptureMouse &&
      window_.MousePressed(GLFW_MOUSE_BUTTON_LEFT) && !screenshotMode) {
    paused_ = false;
    resumedByClick = true;
    audio_.SetPaused(false);
  }
  bool wantCapture = !screenshotMode && !paused_ && !context_.cursorVisible && !testMode_;
  if (wantCapture != window_.CursorCaptured()) window_.SetCursorCaptured(wantCapture);

  if (!options_.packaged) {
    if (window_.KeyPressed(GLFW_KEY_F1)) statsOverlay_ = !statsOverlay_;
    if (window_.KeyPressed(GLFW_KEY_F5)) levelWatch_.Forget();
    if (window_.KeyPressed(GLFW_KEY_F3)) context_.navmeshView = !context_.navmeshView;
    CheckReload(dt);
    if (liveLink_.Poll(scene_, physics_) > 0) scene_.UpdateWorldTransforms();
  }

  if (input_.WasPressed(InputAction::Respawn) && !paused_ && context_.respawnAllowed) SpawnPlayer();

  bool altHeld = window_.KeyDown(GLFW_KEY_LEFT_ALT) || window_.KeyDown(GLFW_KEY_RIGHT_ALT);
  if (!testMode_ && !screenshotMode &&
      (window_.KeyPressed(GLFW_KEY_F11) || (window_.KeyPressed(GLFW_KEY_ENTER) && altHeld))) {
    window_.SetFullscreen(!window_.IsFullscreen());
    SaveSettings();
  }

  // The player's input acts on the game: the game has the cursor (or a test drives it), no
  // script shows the cursor, and scripts leave the controls on.
  const bool control = (window_.CursorCaptured() || testMode_) && !context_.cursorVisible && context_.controlsEnabled;

  if (!paused_) {
    float scaledDt = dt * context_.timeScale;
    context_.gameTime += scaledDt;

    CharacterInput characterInput = UpdatePlayerController(scaledDt, control);
    scripts_.Update(scaledDt);
    plugins_.Update(scaledDt);

    // Script requests, in order.
    if (context_.menuRequest != 0 && !screenshotMode) {
      paused_ = true;
      pauseSettingsShown_ = context_.menuRequest == 2;
      audio_.SetPaused(true);
    }
    context_.menuRequest = 0;
    if (context_.quitRequest) window_.Close();
    if (context_.restartRequest || !context_.levelRequest.empty()) {
      ChangeLevel();
      return false;
    }
    if (context_.respawnRequest) {
      context_.respawnRequest = false;
      SpawnPlayer();
    }

    UpdateStreaming();
    navigation_.Update(scene_, &physics_, scaledDt);
    scene_.UpdateCharacterAnimations(scaledDt);
    scene_.UpdateAnimations(scaledDt);
    scene_.UpdateWorldTransforms();

    UpdateHoldTarget();
    // Standing up fails under a low ceiling: the stance the world grants is the one in force.
    context_.crouched = physics_.SetCrouching(player_.crouchRequested || context_.crouchRequest);
    player_.crouching = context_.crouched;
    physics_.Step(scaledDt, scene_, characterInput);
    for (const TriggerEvent& event : physics_.TakeTriggerEvents()) scripts_.OnTrigger(event);
    FollowCharacter();
    scene_.UpdateWorldTransforms();

    // Camera kick decays with the real frame time and never overshoots.
    if (glm::length(context_.cameraKick) > 0.0f) {
      float k = std::min(10.0f * dt, 1.0f);
      camera_.pitch -= context_.cameraKick.x * k;
      camera_.yaw = WrapDegrees(camera_.yaw - context_.cameraKick.y * k);
      context_.cameraKick *= 1.0f - k;
      if (glm::length(context_.cameraKick) < 0.01f) context_.cameraKick = glm::vec2(0.0f);
    }

    if (!context_.cameraHeld) player_.CameraPosition(camera_, physics_);
    UpdatePlayerBodyFrame(scaledDt, dt);
    UpdateInteraction(control && !resumedByClick);
    auto& hud = context_.hud;
    if (hud.messageTime > 0.0f) hud.messageTime -= dt;
    if (hud.titleTime > 0.0f) hud.titleTime -= dt;
    hud.fade = MoveToward(hud.fade, hud.fadeTarget, hud.fadeSpeed * dt);
  }

  // Always, also while paused.
  UpdateNetwork(dt);
  audio_.SetTimeScale(context_.timeScale);
  glm::vec3 listenerForward = camera_.override ? camera_.overrideForward : camera_.Forward();
  audio_.Update(scene_.registry, camera_, listenerForward);

  RenderAndPresent(dt);
  return true;
}

void Application::UpdateStreaming() {
  if (streaming_.CellCount() == 0) return;
  glm::vec3 viewers[2] = {camera_.position};
  std::size_t count = 1;
  if (scene_.settings.playerEnabled) viewers[count++] = physics_.CharacterPosition();
  if (streaming_.Update(scene_, scripts_, std::span<const glm::vec3>(viewers, count)) && !useVulkan_) {
    renderer_.ResetMeshCaches();
  }
}

// The player entity stands where the character's feet are, facing the player's yaw: its local
// X axis is the side axis (-sin y, 0, cos y) and its Z axis the back axis (-cos y, 0, -sin y),
// a turn by -(yaw + 90) degrees about the vertical.
void Application::FollowCharacter() {
  if (!scene_.registry.Valid(context_.playerEntity)) return;
  Transform& transform = scene_.registry.Get<Transform>(context_.playerEntity);
  transform.position = physics_.CharacterPosition();
  transform.rotation = glm::angleAxis(glm::radians(-(playerBody_.yaw + 90.0f)), glm::vec3(0.0f, 1.0f, 0.0f));
}

// A restart or a script's level change: the frame ends here, nothing else of it runs.
void Application::ChangeLevel() {
  if (!context_.levelRequest.empty()) {
    std::filesystem::path path = context_.levelRequest;
    if (!path.has_root_path() && !scene_.levelFolder.empty()) path = std::filesystem::path(scene_.levelFolder) / path;
    options_.levelPath = path.string();
    context_.carriedState = scripts_.SerializeGameState();
  } else {
    context_.carriedState = context_.checkpointState;
    context_.spawnName.clear();
  }
  context_.checkpointSet = false;
  context_.restartRequest = false;
  context_.levelRequest.clear();
  ImGui::EndFrame();
  context_.inUiFrame = false;
  LoadLevelOrTestLevel();
  StartLevel();
}

}  // namespace qv
