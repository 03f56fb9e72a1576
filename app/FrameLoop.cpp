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

#include "app/Application.h"
#include "app/StreamingFocus.h"
#include "app/core/Log.h"

namespace qv {
namespace {

constexpr float kMaxFrameStep = 0.1f;  // seconds: a stall never makes a huge step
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
    float dt = screenshotMode ? kScreenshotFrameStep : std::min(static_cast<float>(now - previousTime_), kMaxFrameStep);
    if (Frame(now, dt)) previousTime_ = now;
    if (startup_.Running()) {
      startup_.Mark("first frame");
      startup_.Stop();
      heapFaultAhead_.Stop();
      Log(kLogInfo, "%s", startup_.Summary().c_str());
    }
  }
}

// The frame, in its order. Everything after the pause check runs only while the game runs;
// the network, the sound and the picture go on while paused.
bool Application::Frame(double now, float dt) {
  const bool screenshotMode = !options_.screenshotPath.empty();
  BeginFrame(now);
  const bool resumedByClick = UpdatePause(screenshotMode);
  HandleKeys(screenshotMode, dt);

  if (!paused_) {
    // The player's input acts on the game: the game has the cursor (or a test drives it), no
    // script shows the cursor, and scripts leave the controls on.
    const LevelState& level = context_.level;
    const bool control = (window_.CursorCaptured() || testMode_) && !level.cursorVisible && level.controlsEnabled;
    const float scaledDt = dt * level.timeScale;
    context_.gameTime += scaledDt;

    CharacterInput characterInput = UpdatePlayerController(scaledDt, control);
    scripts_.Update(scaledDt);
    plugins_.Update(scaledDt);
    if (!CarryOutScriptRequests(screenshotMode)) return false;
    UpdateStreaming();
    StepSimulation(scaledDt, characterInput);
    DecayCameraKick(dt);
    if (!context_.level.cameraHeld) player_.CameraPosition(camera_, physics_);
    if (xr_.IsRunning()) {
      UpdateVrPose();
    } else if (vrHands_.testMode) {
      UpdateFakeVr();
    }
    UpdatePlayerBodyFrame(scaledDt, dt);
    scene_.UpdateParticleEmitters(scaledDt);
    scene_.UpdateSpriteAnimations(scaledDt);
    UpdateInteraction(control && !resumedByClick);
    UpdateHud(dt);
  }

  UpdateNetwork(dt);
  UpdateListener();
  RenderAndPresent(dt);
  return true;
}

void Application::BeginFrame(double now) {
  window_.Poll();
  if (xr_.HasSession()) {
    xr_.PollEvents();
    if (xr_.ExitRequested()) {
      StopVr();
    } else {
      UpdateVrInput();
    }
  } else {
    // Vibration asked for while no headset runs has nowhere to go.
    context_.hapticQueue.clear();
  }
  input_.Update(window_);

  watchdog_.Beat();
  if (options_.timeout > 0.0f && now > options_.timeout) {
    Log(kLogWarn, "Timed out after %.0f s", options_.timeout);
    timedOut_ = true;
    // This frame is the last, and on a busy machine it may be slow without being stuck.
    watchdog_.LastFrame();
    window_.Close();
  }

  BeginUiFrame();
  context_.inUiFrame = true;
}

// The pause key, and a click outside any UI window resumes; then the cursor is captured only
// while the game runs without a script showing it.
bool Application::UpdatePause(bool screenshotMode) {
  bool resumedByClick = false;
  if (input_.WasPressed(InputAction::Pause) && !screenshotMode && (context_.level.pauseAllowed || paused_)) {
    paused_ = !paused_;
    audio_.SetPaused(paused_);
    if (!paused_) SaveSettings();
  }
  if (paused_ && !context_.level.cursorVisible && !ImGui::GetIO().WantCaptureMouse &&
      window_.MousePressed(GLFW_MOUSE_BUTTON_LEFT) && !screenshotMode) {
    paused_ = false;
    resumedByClick = true;
    audio_.SetPaused(false);
  }
  bool wantCapture = !screenshotMode && !paused_ && !context_.level.cursorVisible && !testMode_;
  if (wantCapture != window_.CursorCaptured()) window_.SetCursorCaptured(wantCapture);
  return resumedByClick;
}

// The development keys (unpackaged runs only), respawn, and fullscreen.
void Application::HandleKeys(bool screenshotMode, float dt) {
  if (!options_.packaged) {
    if (window_.KeyPressed(GLFW_KEY_F1)) statsOverlay_ = !statsOverlay_;
    if (window_.KeyPressed(GLFW_KEY_F5)) levelWatch_.Forget();
    if (window_.KeyPressed(GLFW_KEY_F3)) context_.navmeshView = !context_.navmeshView;
    CheckReload(dt);
    if (liveLink_.Poll(scene_, physics_) > 0) scene_.UpdateWorldTransforms();
  }

  if (input_.WasPressed(InputAction::Respawn) && !paused_ && context_.level.respawnAllowed) SpawnPlayer();

  bool altHeld = window_.KeyDown(GLFW_KEY_LEFT_ALT) || window_.KeyDown(GLFW_KEY_RIGHT_ALT);
  if (!testMode_ && !screenshotMode &&
      (window_.KeyPressed(GLFW_KEY_F11) || (window_.KeyPressed(GLFW_KEY_ENTER) && altHeld))) {
    window_.SetFullscreen(!window_.IsFullscreen());
    SaveSettings();
  }
}

bool Application::CarryOutScriptRequests(bool screenshotMode) {
  ScriptRequests& requests = context_.requests;
  if (requests.menu != MenuRequest::None && !screenshotMode) {
    paused_ = true;
    pauseSettingsShown_ = requests.menu == MenuRequest::Settings;
    audio_.SetPaused(true);
  }
  requests.menu = MenuRequest::None;
  if (requests.quit) window_.Close();
  if (requests.restart || !requests.level.empty()) {
    ChangeLevel();
    return false;
  }
  if (requests.respawn) {
    requests.respawn = false;
    SpawnPlayer();
  }
  return true;
}

void Application::UpdateStreaming() {
  if (streaming_.CellCount() == 0) return;
  const glm::vec3 character = physics_.CharacterPosition();
  const bool host = net_->IsHost();
  const std::vector<NetPlayerInfo> players = host ? net_->Players() : std::vector<NetPlayerInfo>();
  CollectStreamingFocus(camera_.position, scene_.settings.playerEnabled ? &character : nullptr, host, players,
                        streamingFocus_);
  if (streaming_.Update(scene_, scripts_, streamingFocus_) && !useVulkan_) {
    renderer_.ResetMeshCaches();
  }
}

// Navigation, animation, the hold target, the character's stance, the physics step and its
// trigger events; the player entity then stands where the character is.
void Application::StepSimulation(float scaledDt, CharacterInput& characterInput) {
  navigation_.Update(scene_, &physics_, scaledDt);
  scene_.UpdateCharacterAnimations(scaledDt);
  scene_.UpdateAnimations(scaledDt);
  scene_.UpdateWorldTransforms();

  UpdateHoldTarget();
  // Standing up fails under a low ceiling: the stance the world grants is the one in force.
  LevelState& level = context_.level;
  level.crouched = physics_.SetCrouching(player_.crouchRequested || level.crouchRequest);
  player_.crouching = level.crouched;
  physics_.Step(scaledDt, scene_, characterInput);
  for (const TriggerEvent& event : physics_.TakeTriggerEvents()) scripts_.OnTrigger(event);
  UpdateDestruction();
  FollowCharacter();
  scene_.UpdateWorldTransforms();
}

// Camera kick decays with the real frame time and never overshoots.
void Application::DecayCameraKick(float dt) {
  glm::vec2& kick = context_.level.cameraKick;
  if (glm::length(kick) > 0.0f) {
    const float k = std::min(10.0f * dt, 1.0f);
    camera_.pitch -= kick.x * k;
    camera_.yaw = WrapDegrees(camera_.yaw - kick.y * k);
    kick *= 1.0f - k;
    if (glm::length(kick) < 0.01f) kick = glm::vec2(0.0f);
  }
}

// The HUD's timers and fade run on the real frame time.
void Application::UpdateHud(float dt) {
  HudState& hud = context_.level.hud;
  if (hud.messageTime > 0.0f) hud.messageTime -= dt;
  if (hud.titleTime > 0.0f) hud.titleTime -= dt;
  hud.fade = MoveToward(hud.fade, hud.fadeTarget, hud.fadeSpeed * dt);
}

void Application::UpdateListener() {
  audio_.SetTimeScale(context_.level.timeScale);
  const glm::vec3 listenerForward = camera_.override ? camera_.overrideForward : camera_.Forward();
  audio_.Update(scene_.registry, camera_, listenerForward);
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
  if (!context_.requests.level.empty()) {
    std::filesystem::path path = context_.requests.level;
    if (!path.has_root_path() && !scene_.levelFolder.empty()) path = std::filesystem::path(scene_.levelFolder) / path;
    options_.levelPath = path.string();
    context_.carriedState = scripts_.SerializeGameState();
  } else {
    context_.carriedState = context_.checkpointState;
    context_.spawnName.clear();
  }
  context_.checkpointSet = false;
  context_.requests.restart = false;
  context_.requests.level.clear();
  ImGui::EndFrame();
  context_.inUiFrame = false;
  LoadLevelOrTestLevel();
  StartLevel();
}

}  // namespace qv
