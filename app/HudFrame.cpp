// The player-facing UI of a frame: the HUD with the pause menu, and the stats overlay with its
// navigation-mesh view and the "World" window, drawn after the scene and before the UI frame ends.
#include <imgui.h>

#include <string>
#include <vector>

#include "app/Application.h"
#include "app/Hud.h"
#include "app/PauseMenu.h"

namespace qv {
namespace {

const ImVec4 kGrey(0.6f, 0.6f, 0.6f, 1.0f);
const ImVec4 kLiveLinkColour(1.0f, 0.7f, 0.3f, 1.0f);
const ImVec4 kGamepadColour(0.6f, 0.8f, 1.0f, 1.0f);
const ImVec4 kToastColour(0.4f, 1.0f, 0.5f, 1.0f);

// Pushes the colour instead of using TextColored, which takes a format string: hint labels come
// from the level, and a '%' in them must appear as it is. The push and pop have to stay balanced.
void GreyLine(const std::string& text) {
  ImGui::PushStyleColor(ImGuiCol_Text, kGrey);
  ImGui::TextUnformatted(text.c_str());
  ImGui::PopStyleColor();
}

}  // namespace

// ImGui::Render closes the UI frame, so the HUD and overlay have to be submitted before it, and
// inUiFrame drops only afterwards.
void Application::FinishUiFrame() {
  // A run with a screenshot path leaves out the HUD and, since DrawHud also draws it, the pause
  // menu. The stats overlay depends on its own switch alone.
  if (options_.screenshotPath.empty()) DrawHud();
  if (statsOverlay_) DrawStatsOverlay();
  ImGui::Render();
  context_.inUiFrame = false;
}

void Application::DrawHud() {
  const ImGuiIO& io = ImGui::GetIO();
  HudView view;
  // ImGui's display size is the coordinate space of its draw lists and of MousePos, so layout and
  // pointer agree.
  view.display = {io.DisplaySize.x, io.DisplaySize.y};
  view.paused = paused_;
  view.cameraHeld = context_.level.cameraHeld;
  view.cursorVisible = context_.level.cursorVisible;
  view.controlsEnabled = context_.level.controlsEnabled;
  view.packaged = options_.packaged;
  view.vrRunning = xr_.IsRunning();
  view.vrPanelPointed = vrPanelHit_;
  view.pointer = {io.MousePos.x, io.MousePos.y};
  view.lookingAt = lookedAt_ != kNullEntity;
  view.titleFont = context_.titleFont;
  view.largeFont = context_.largeFont;
  // The foreground list is rendered above ImGui's windows, so a fade also covers the pause menu
  // and the stats overlay.
  DrawHudLayer(*ImGui::GetForegroundDrawList(), context_.level.hud, view);
  if (paused_) {
    DrawPauseMenu();
  } else {
    PreparePauseMenuWindow(PauseMenuTargetsOfTheRun());
  }
}

// Gathers the menu's inputs afresh on each call. The pointers refer to live values of this
// Application and must not outlive it; the flags are copies of the moment, which is why a
// fullscreen change comes back through PauseMenuResult instead.
PauseMenuTargets Application::PauseMenuTargetsOfTheRun() {
  PauseMenuTargets targets;
  targets.input = &input_;
  targets.volume = &audio_.volume;
  targets.fov = &camera_.fov;
  targets.player = &player_;
  targets.render = &renderer_.settings;
  targets.settingsShown = &pauseSettingsShown_;
  targets.rebindGamepad = &pauseRebindGamepad_;
  targets.fullscreen = window_.IsFullscreen();
  targets.testMode = testMode_;
  targets.playerEnabled = scene_.settings.playerEnabled;
  targets.flyAllowed = context_.level.flyAllowed;
  targets.vrRunning = xr_.IsRunning();
  targets.gamepadConnected = input_.GamepadConnected();
  // The report has to come from the renderer in use, while the settings pointer above refers to
  // renderer_ in both cases.
  targets.vrsSupported = (useVulkan_ ? vkRenderer_.Report() : renderer_.Report()).stats.vrs_supported;
  targets.hints = context_.level.controlHints;
  return targets;
}

void Application::DrawPauseMenu() {
  PauseMenuResult result = DrawPauseMenuWindow(PauseMenuTargetsOfTheRun());
  // An empty optional means no change was asked for, so the window's mode is touched only on
  // request.
  if (result.fullscreen) window_.SetFullscreen(*result.fullscreen);
  switch (result.choice) {
    // Raises a request and falls through to the resume steps; without them paused_ would stay set
    // and the cursor would not be captured.
    case PauseMenuChoice::kRestart: context_.requests.restart = true; [[fallthrough]];
    case PauseMenuChoice::kResume:
      paused_ = false;
      window_.SetCursorCaptured(true);
      audio_.SetPaused(false);
      // Settings are written when the pause ends, once for all changes made in the menu.
      SaveSettings();
      break;
    case PauseMenuChoice::kQuit: window_.Close(); break;
    case PauseMenuChoice::kNone: break;
  }
}

void Application::DrawStatsOverlay() {
  // Goes to the background draw list, so the lines lie behind the windows built below.
  if (context_.navmeshView) DrawNavmeshView();

  // Pinned on each frame; with NoMouseInputs in the flags, clicks pass through the overlay to
  // whatever is beneath.
  ImGui::SetNextWindowPos(ImVec2(10.0f, 10.0f), ImGuiCond_Always);
  ImGui::SetNextWindowBgAlpha(0.55f);
  const ImGuiWindowFlags flags =
      ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoScrollbar |
      ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_AlwaysAutoResize | ImGuiWindowFlags_NoSavedSettings |
      ImGuiWindowFlags_NoMouseInputs | ImGuiWindowFlags_NoFocusOnAppearing | ImGuiWindowFlags_NoNav;
  if (ImGui::Begin("##stats", nullptr, flags)) {
    ImGui::Text("Quorvane  |  %s", scene_.levelName.c_str());
    ImGui::Separator();
    float rate = ImGui::GetIO().Framerate;
    // Guards the division while no rate is known; 60 FPS reads as 16.67 ms.
    ImGui::Text("%.1f FPS (%.2f ms)", rate, rate > 0.0f ? 1000.0f / rate : 0.0f);
    const RenderStats& stats = (useVulkan_ ? vkRenderer_.Report() : renderer_.Report()).stats;
    // The casts match %d: variadic arguments are not converted to the type the format expects.
    ImGui::Text("Draws %d (culled %d, %d instanced)  Lights %d (%d shadow faces)  Bodies %d",
                static_cast<int>(stats.draws), static_cast<int>(stats.culled), static_cast<int>(stats.instanced),
                static_cast<int>(stats.lights), static_cast<int>(stats.shadow_faces), physics_.BodyCount());
    ImGui::TextUnformatted(PositionLine(camera_.position, player_.flying, physics_.CharacterOnGround()).c_str());
    ImGui::Separator();

    // A level's own hints replace the two built-in lines, which are fixed text and do not follow
    // rebinding.
    if (context_.level.controlHints.empty()) {
      GreyLine("WASD move  Space jump  Shift sprint  V fly  C camera");
      GreyLine("E use  LMB pick up  RMB throw  R respawn");
    } else {
      std::vector<std::string> items;
      const bool vr = xr_.IsRunning();
      // ActionLabel picks the VR, gamepad or keyboard name, so the help follows the device in use
      // and, outside VR, the current bindings.
      for (const ControlHint& hint : context_.level.controlHints)
        items.push_back(input_.ActionLabel(hint.action, vr) + " " + hint.label);
      for (const std::string& line : JoinHelpLines(items)) GreyLine(line);
    }
    GreyLine("F5 reload  F1 overlay  F3 navmesh  Esc pause (rebind keys there)");
    if (streaming_.CellCount() > 0) {
      ImGui::TextColored(kGrey, "World streaming: %d of %d cells loaded, %d loading", streaming_.LoadedCount(),
                         streaming_.CellCount(), streaming_.PendingCount());
    }
    if (navigation_.HasNavmesh()) {
      ImGui::TextColored(kGrey, "Navmesh: %d polygons, %d moving obstacles (%d closed)", navigation_.polygonCount,
                         static_cast<int>(navigation_.ObstacleCount()),
                         static_cast<int>(navigation_.ClosedObstacleCount()));
    }
    if (liveLink_.Connected()) ImGui::TextColored(kLiveLinkColour, "Live link: Blender connected");
    if (input_.GamepadConnected()) ImGui::TextColored(kGamepadColour, "Gamepad connected");
    // Passed through "%s" so that a '%' in the toast is not read as a format.
    if (toastTime_ > 0.0f) ImGui::TextColored(kToastColour, "%s", toastText_.c_str());
  }
  // ImGui requires End for each Begin, even one that returned false, so it stays outside the if.
  ImGui::End();

  // Offered only while paused, because resuming captures the cursor. It comes after End, which
  // makes it a window of its own.
  if (paused_) DrawWorldWindow();
}

// Edits the level's look while paused; nothing here is saved.
void Application::DrawWorldWindow() {
  // Applies only the first time, so the window can be dragged elsewhere, unlike the pinned
  // overlay.
  ImGui::SetNextWindowPos(ImVec2(10.0f, 220.0f), ImGuiCond_FirstUseEver);
  if (ImGui::Begin("World", nullptr, ImGuiWindowFlags_AlwaysAutoResize)) {
    WorldSettings& world = scene_.settings;
    // ColorEdit3 writes three consecutive floats from this address, so the colour's components
    // must stay adjacent and start at x.
    ImGui::ColorEdit3("Sky zenith", &world.skyZenith.x);
    ImGui::ColorEdit3("Sky horizon", &world.skyHorizon.x);
    ImGui::ColorEdit3("Ground", &world.ground.x);
    ClampedSlider("Ambient", &world.ambient, 0.0f, 3.0f, "%.3f");
    ClampedSlider("Exposure", &world.exposure, 0.1f, 4.0f, "%.3f");
    ClampedSlider("Bloom", &world.bloom, 0.0f, 2.0f, "%.3f");
    ClampedSlider("Fog", &world.fogDensity, 0.0f, 0.05f, "%.4f");
    // The same camera value the pause menu gets as its fov target, so both controls act on one
    // number.
    ClampedSlider("FOV", &camera_.fov, 40.0f, 110.0f, "%.3f");
    ImGui::Checkbox("SSAO", &renderer_.settings.ssao);
    ImGui::Checkbox("Bloom on", &renderer_.settings.bloom);
    ImGui::Checkbox("Point/spot shadows", &renderer_.settings.shadows);
  }
  ImGui::End();
}

void Application::DrawNavmeshView() {
  const ImGuiIO& io = ImGui::GetIO();
  glm::ivec2 framebuffer = window_.FramebufferSize();
  // A minimised window can have a framebuffer height of 0; the aspect then falls back to 1 instead
  // of dividing by zero.
  float aspect = framebuffer.y > 0 ? static_cast<float>(framebuffer.x) / static_cast<float>(framebuffer.y) : 1.0f;
  // An overriding camera brings a complete projection, which is used as it is, without the
  // window's aspect.
  glm::mat4 projection = camera_.override ? camera_.overrideProjection : camera_.Projection(aspect);
  // The aspect comes from framebuffer pixels, but the lines are placed in ImGui's display units;
  // on high-density screens the two sizes can differ.
  DrawNavmeshLines(*ImGui::GetBackgroundDrawList(), navigation_.debugLines, projection * camera_.View(),
                   camera_.position, {io.DisplaySize.x, io.DisplaySize.y},
                   [this](std::uint64_t polygon) { return navigation_.IsPolyClosed(polygon); });
}

}  // namespace qv
