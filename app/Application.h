#pragma once
// One run of the game: owns every service as a member, starts them in order, runs the frame
// loop until the window is asked to close, and shuts everything down in an order in which
// nothing outlives what it uses.
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "app/AppOptions.h"
#include "app/LevelFileWatch.h"
#include "scene/Camera.h"
#include "script/GameContext.h"
#include "app/Input.h"
#include "app/Interaction.h"
#include "app/PauseMenu.h"
#include "app/PlayerBody.h"
#include "app/Settings.h"
#include "app/VrControls.h"
#include "app/VrGraphics.h"
#include "app/VrHands.h"
#include "app/Watchdog.h"
#include "app/ScriptDeviceBridge.h"
#include "app/StartupSteps.h"
#include "app/Window.h"
#include "audio/AudioSystem.h"
#include "net/Net.h"
#include "platform/HeapReuse.h"
#include "script/PluginManager.h"
#include "script/ScriptSystem.h"
#include "sim/Navigation.h"
#include "sim/PhysicsWorld.h"
#include "sim/PlayerController.h"
#include "render/Renderer.h"
#include "scene/Scene.h"
#include "scene/import/LiveLink.h"
#include "scene/import/SceneLoading.h"
#include "scene/import/WorldStreaming.h"
#include "vk/Context.h"
#include "vk/UiPass.h"
#include "vk/VkRenderer.h"
#include "xr/Xr.h"

namespace qv {

/// Writes RGB rows, top row first, as a PNG and logs "Saved screenshot %s" or "Could not write
/// %s"; nothing is written for an empty capture. False when nothing was written.
bool WriteScreenshot(const std::string& path, const std::vector<unsigned char>& pixels, glm::ivec2 size);
/// Turns RGB rows of `size` around in place: bottom row first becomes top row first, and back.
void FlipRows(std::vector<unsigned char>& pixels, glm::ivec2 size);

class Application {
 public:
  /// Exit code of a test run (test scripts with a time-out) that reached its time-out.
  static constexpr int kTestTimedOutExitCode = 2;
  /// Exit code of a benchmark stopped early (Escape or the window closed): its report, if any,
  /// covers only the stages that finished.
  static constexpr int kBenchmarkStoppedExitCode = 2;

  Application();
  ~Application();
  Application(const Application&) = delete;
  Application& operator=(const Application&) = delete;

  /// The whole run: 0 after a normal end, 1 after a fatal start-up error, 2 when a test run
  /// timed out; a benchmark run ends with RunBenchmark's code.
  int Run(const AppOptions& options);

  /// A fatal start-up error: logged, and shown in the dialog by the windowed program unless the
  /// run is automated (test mode, a time-out or a screenshot); returns the exit code 1.
  int Fatal(const std::string& message);

  /// Loads the options' level into a fresh scene and swaps it in only on success.
  bool LoadLevel();
  /// The options' level, else (saying so) the built-in test level.
  void LoadLevelOrTestLevel();
  /// Rebuilds everything that depends on the level, after every load, reload and restart.
  void StartLevel();
  /// Puts the player at its start and aims the camera.
  void SpawnPlayer();
  /// Where level start begins streaming: checkpoint, named spawn, first start, origin.
  glm::vec3 FindSpawnPosition();
  /// Development runs: twice a second, reloads the level when its file changed, keeping the
  /// character and the camera where they were; `dt` is the frame's unscaled step (s).
  void CheckReload(float dt);

  /// Reads the back buffer and writes it as an upright 8-bit RGB PNG.
  void SaveScreenshot(const std::string& path);
  /// The output as drawn, top row first (OpenGL).
  std::vector<unsigned char> ReadScreenshotPixels();
  /// The run's last picture: its encoding (about a tenth of a second at 1280 x 720) runs while
  /// the renderer and the device are torn down, which need none of it; ShutDown waits for it.
  void WriteScreenshotBesideShutDown(std::string path, std::vector<unsigned char> pixels, glm::ivec2 size);

  /// The benchmark (BenchmarkRun.cpp), in place of a level: runs the selected stages, writes the
  /// report and returns the exit code: 0 when every stage ran and everything was written, 1
  /// when no stage matched, the output folder could not be made or a file could not be
  /// written, kBenchmarkStoppedExitCode after an early stop.
  int RunBenchmark();
  /// Writes settings.json, except in the runs that must not change it.
  void SaveSettings();

  /// The frame's time-out: true when `timeout` seconds have passed on the window layer's clock.
  bool TimedOut() const { return timedOut_; }

 private:
  int StartUp();
  /// The UI context and its fonts; starts building the font atlas on a thread of its own.
  void StartUiFonts();
  /// The UI's window and renderer backends, once the atlas is built.
  void SetUpUi();
  /// Starts the UI frame on the active renderer's backend.
  void BeginUiFrame();
  void ShutDownUi();
  void ReadSettingsFile(QualityPreset gpuTier, const std::string& gpuName);
  /// Joins the Vulkan renderer's set-up, started on a thread of its own, and starts the UI's
  /// Vulkan backend; false when the set-up failed. Later calls return the first one's answer.
  bool FinishVulkanStart();
  /// The message of a Vulkan run that cannot start, and its exit code.
  int VulkanFailed();
  SettingsTargets Targets();
  void ReadTestScripts();
  /// Starts reading the options' level file (ReadLevelFile) on a thread of its own.
  void ReadLevelAhead();
  void RunFrames();
  /// One iteration of the loop; false when a level change ended it early.
  bool Frame(double now, float dt);
  // The steps of Frame, in order.
  void BeginFrame(double now);
  /// True when a click resumed the game this frame.
  bool UpdatePause(bool screenshotMode);
  void HandleKeys(bool screenshotMode, float dt);
  /// False when a level change ended the frame.
  bool CarryOutScriptRequests(bool screenshotMode);
  void StepSimulation(float scaledDt, CharacterInput& characterInput);
  void DecayCameraKick(float dt);
  void UpdateHud(float dt);
  void UpdateListener();
  void ChangeLevel();
  /// Loads and unloads streamed cells around the camera, the character and, on a multiplayer
  /// host, the remote players.
  void UpdateStreaming();
  // The player in the frame (PlayerFrame.cpp).
  /// The controller's settings from the level, then the character's input of this frame: a
  /// script's walk, else the player's input when `control`, else none.
  CharacterInput UpdatePlayerController(float scaledDt, bool control);
  /// Where the physics world carries the held object, set before the step.
  void UpdateHoldTarget();
  /// The body's facing, clips and visibility (scaled time) and the aiming arm (real time).
  void UpdatePlayerBodyFrame(float scaledDt, float dt);
  /// Grab, use and throw when `active`, else no prompt and nothing looked at.
  void UpdateInteraction(bool active);
  /// Moves the player entity to the character after the physics step.
  void FollowCharacter();
  void RenderAndPresent(float dt);
  // The player-facing UI (HudFrame.cpp).
  /// The HUD (not in screenshot mode) and the stats overlay when on, then the UI frame's end.
  void FinishUiFrame();
  void DrawHud();
  /// While paused: resume, restart, quit and the settings panel.
  void DrawPauseMenu();
  /// What the pause menu shows and edits in this run.
  PauseMenuTargets PauseMenuTargetsOfTheRun();
  void DrawStatsOverlay();
  /// While paused with the overlay on: the level's look, edited in place and never saved.
  void DrawWorldWindow();
  /// The navigation mesh's lines over the scene, under the windows.
  void DrawNavmeshView();
  void ServeFrameCapture();
  /// Vulkan: the Vulkan half of the frame's draw and present step.
  void RenderAndPresentVulkan(float dt);
  /// Vulkan: draws the UI over the frame, presents it and, with a path, writes it as a PNG; the
  /// run's last one while the run shuts down (`lastOfRun`: ShutDown waits for it).
  void PresentVulkan(const std::string& path, bool lastOfRun = false);
  /// Breaks what scripts, other players and the physics impacts asked to break (FrameBreaks.cpp).
  void UpdateDestruction();
  /// Feeds the local player to the network service, advances it and acts on its events.
  void UpdateNetwork(float dt);
  void ShutDown();
  /// The test hook QV_TEST_SHUTDOWN_DELAY (FrameOutput.cpp); nothing in a real run.
  void HoldUpShutDownForTests();
  // VR (VrGlue.cpp, VrFrame.cpp).
  /// Starts VR on the OpenGL renderer: vsync off, the VR graphics, the headset's sound; any
  /// failure leaves desktop play.
  void StartVr();
  /// Undoes StartVr; nothing when VR never started.
  void StopVr();
  void ApplyVrGraphics();
  void RestoreDesktopGraphics();
  /// Places the play space under the player, then the camera, the scripts' records and hands.
  void UpdateVrPose();
  /// Draws both eyes (and the menu panel) into the headset and eye 0 into the window.
  void RenderVr(float dt);
  /// Vibration requests, then the controllers as input actions and snap turns.
  void UpdateVrInput();
  /// Desktop test mode (QV_FAKE_VR): the hands posed in front of the camera.
  void UpdateFakeVr();
  /// The UI as the menu panel in front of the head: its size, placement and the controllers
  /// as its pointer and gamepad. Between the window backend's and the UI's new frame.
  void UpdateVrPanelPointer();
  /// The benchmark's camera is its own: scripts hold it, the player's controls are off, no fade.
  void HoldBenchmarkCamera();

  // Members in construction order; destruction runs in reverse.
  AppOptions options_;
  Watchdog watchdog_;
  Window window_;
  Input input_;
  std::filesystem::path settingsPath_;
  bool pauseSettingsShown_ = false;
  bool pauseRebindGamepad_ = false;
  Renderer renderer_;
  Scene scene_;
  PhysicsWorld physics_;
  Navigation navigation_;
  LiveLink liveLink_;
  AudioSystem audio_;
  // Before the scripts, so they stop before the plugins' libraries are unloaded.
  PluginManager plugins_;
  ScriptSystem scripts_;
  PlayerController player_;
  Camera camera_;
  GameContext context_;
  PlayerBody playerBody_;
  PlayerCapsule playerCapsule_;
  Entity lookedAt_ = kNullEntity;
  bool statsOverlay_ = true;
  bool testMode_ = false;
  bool paused_ = false;
  bool uiReady_ = false;
  bool timedOut_ = false;
  int benchmarkExitCode_ = 0;
  /// Screenshots that could not be written so far (the benchmark checks its own).
  int screenshotFailures_ = 0;
  /// The run's last screenshot being written beside the shutdown: true once written.
  std::future<bool> lastScreenshot_;
  int framesPresented_ = 0;
  /// From the run's start to its first frame; logged once that frame is shown.
  StartupSteps startup_;
  /// The options' level, read on a thread of its own while the window and renderer start.
  std::future<std::shared_ptr<LevelFile>> levelReadAhead_;
  /// A Vulkan run's new heap pages faulted in ahead, from the start to the first frame.
  platform::HeapFaultAhead heapFaultAhead_;
  /// The UI font atlas, rasterised on a thread of its own while the renderer starts.
  std::future<void> uiFontAtlas_;
  double previousTime_ = 0.0;
  LevelFileWatch levelWatch_;
  std::string toastText_;   // the reload notice
  float toastTime_ = 0.0f;  // seconds it is still shown
  // After the UI and player state, so it goes before the scripts; it waits for the cells that
  // are still being prepared.
  WorldStreaming streaming_;
  /// The points streaming keeps cells around this frame, kept so a frame allocates nothing.
  std::vector<glm::vec3> streamingFocus_;
  bool useVulkan_ = false;
  vk::Context vkContext_;
  VkRenderer vkRenderer_;
  vk::UiPass vkUi_;
  /// The renderer's set-up while the level loads; after the renderer and context, so a run that
  /// ends early waits for it before they go.
  std::future<bool> vkRendererStart_;
  bool vulkanStarted_ = false;
  float vrScale_ = 1.0f;
  bool vrFullGraphics_ = false;
  /// A VR controller points at the menu panel this frame (the UI's mouse is on it).
  bool vrPanelHit_ = false;
  Xr xr_;
  DesktopGraphics savedDesktopGraphics_;
  float vrYaw_ = -90.0f;  // degrees: the play space's heading in the world
  glm::vec3 vrOrigin_{0.0f};
  EyeHeightCalibration eyeHeight_;
  VrFrameStats vrStats_;
  SnapTurn snapTurn_;
  AimSmoothing aimSmoothing_;
  double aimSmoothingTime_ = 0.0;
  VrHands vrHands_;
  XrPose vrPanel_;  // in the play space
  bool vrPanelPlaced_ = false;
  bool vrPanelDrawn_ = false;
  VrHandGeometry vrHandGeometry_;
  ScriptDeviceBridge scriptDevices_{input_, window_, xr_};
  // Constructed last and destroyed first: its peers must hear of the end before anything else goes.
  std::unique_ptr<Net> net_ = std::make_unique<Net>();
};

}  // namespace qv
