#include "app/Application.h"

#include <thread>

#include "app/core/Log.h"
#include "app/core/UserData.h"
#include "app/core/WorkerPool.h"
#include "platform/Environment.h"
#include "platform/Files.h"
#include "render/GlObjects.h"
#include "scene/import/SceneLoading.h"

namespace qv {
namespace {

constexpr const char* kWindowFailed =
    "The game couldn't open its window: this PC's graphics driver didn't give it OpenGL 4.5. "
    "Updating the graphics driver usually fixes this.";
constexpr const char* kVulkanFailed =
    "The game couldn't start Vulkan on this PC's graphics card or driver (it needs Vulkan 1.3). "
    "Updating the graphics driver may fix this, or start the game without --vulkan.";
constexpr const char* kRendererFailed =
    "The game couldn't set up its graphics on this PC's graphics card or driver. Updating the "
    "graphics driver may fix this; if not, please send the log below to the game's maker.";

// How far the heap grows past each block that makes it grow while its pages are faulted in
// ahead: a first frame's bins take this in about a twentieth of a second, and the heap ends at
// most this much further than it would have.
constexpr std::size_t kHeapFaultAhead = std::size_t{8} << 20;

std::string GameName(const AppOptions& options) {
  std::string name = options.packaged ? options.title : "Quorvane";
  if (!options.scripts.empty()) name += " Tests";
  return name;
}

}  // namespace

Application::Application() = default;
Application::~Application() = default;

int Application::Fatal(const std::string& message) {
  // A dialog waits for a person. The console program, and runs that automation drives (test
  // scripts, a time-out, a screenshot), log the message and end at once.
  const bool dialog = options_.windowed && !testMode_ && options_.timeout <= 0.0f && options_.screenshotPath.empty();
  if (dialog) ShowFatalError(message);
  Log(kLogError, "%s", message.c_str());
  return 1;
}

int Application::Run(const AppOptions& options) {
  options_ = options;
  startup_.Begin();
  const bool testRun = options_.timeout > 0.0f && !options_.scripts.empty();
  watchdog_.Start(options_.timeout, testRun ? kTestTimedOutExitCode : 1);
  int exitCode = StartUp();
  if (exitCode >= 0) {
    watchdog_.Stop();
    return exitCode;
  }
  RunFrames();
  watchdog_.ShuttingDown();
  ShutDown();
  watchdog_.Stop();
  // A Vulkan device that was lost ended the run: that is a failure, not a normal end.
  if (vkContext_.DeviceLost()) return 1;
  if (options_.benchmark) return benchmarkExitCode_;
  // A test run whose scripts never asked to quit did not finish: automation must see that.
  return testMode_ && timedOut_ ? kTestTimedOutExitCode : 0;
}

// The start-up of a run, step by step. Returns an exit code when the run must end, -1 to go on
// into the frame loop.
int Application::StartUp() {
  testMode_ = options_.timeout > 0.0f && !options_.scripts.empty();
  context_.title = GameName(options_);

  OpenLogFile(UserDataDir(context_.title) / "log.txt");
  if (!testMode_) InstallCrashHandler();

  // A zero or negative size would reach the driver as an opaque failure; say what was wrong.
  if (options_.width < 1 || options_.height < 1) {
    return Fatal("The window size " + std::to_string(options_.width) + " x " + std::to_string(options_.height) +
                 " is not valid: width and height must be at least 1.");
  }

  useVulkan_ = options_.vulkan;
  // The level load's blocks and the first frame's triangle bins come from new heap pages; a
  // Vulkan run (whose driver's threads share the main heap) has them faulted in on a thread of
  // its own until that frame is drawn. An OpenGL run saved no time by it, and its first frame
  // held about 40 MB more.
  if (useVulkan_ && !options_.benchmark) heapFaultAhead_.Start(kHeapFaultAhead);
  ReadLevelAhead();

  if (useVulkan_) SetGlObjectsEnabled(false);
  // The Vulkan loader opens every installed driver to make its instance, about a sixth of a
  // second; the instance needs the window system's names alone, so it is made beside the window.
  std::future<bool> vkInstanceMade;
  if (useVulkan_ && window_.StartLibrary()) {
    vkInstanceMade = std::async(std::launch::async, [this] { return vkContext_.CreateInstance(); });
  }

  if (!window_.Create(options_.width, options_.height, options_.title, options_.fullscreen,
                      /*visible=*/true, /*focused=*/!testMode_, /*opengl=*/!useVulkan_)) {
    // Without a display no driver is at fault: say what is missing instead.
    if (!window_.NoDisplayReason().empty()) {
      return Fatal("No display to open a window on (" + window_.NoDisplayReason() + ")");
    }
    return Fatal(kWindowFailed);
  }
  input_.mouseLook = !testMode_;
  StartUiFonts();
  startup_.Mark("window");

  std::string gpuName, gpuVendor;
  if (useVulkan_) {
    vkContext_.cacheDir = UserDataDir(context_.title);
    if (!vkInstanceMade.valid() || !vkInstanceMade.get() || !vkContext_.Init(window_.Native(), true)) {
      return VulkanFailed();
    }
    // The renderer's set-up is mostly its pipelines' compiles, a second of one core on a software
    // device. Nothing before the level's graphics needs them, so they are made beside the audio,
    // UI, level and navigation mesh; the main thread uses no Vulkan object until it joins.
    vkRendererStart_ = std::async(std::launch::async, [this] { return vkRenderer_.Init(vkContext_); });
    window_.SetVsyncHook([this](bool on) { vkContext_.SetVsync(on); });
    gpuName = vkContext_.deviceName;
    gpuVendor = vkContext_.VendorName();
  } else {
    // The first-run tier is chosen before the renderer starts, from the driver's own names.
    const GpuIdentity gpu = renderer_.Gpu();
    gpuName = gpu.renderer;
    gpuVendor = gpu.vendor;
  }
  QualityPreset gpuTier = QualityForGpu(gpuName, gpuVendor);
  if (!useVulkan_ && !renderer_.Init()) return Fatal(kRendererFailed);
  startup_.Mark("renderer");

  audio_.Init();
  if (auto device = platform::GetEnv("QV_AUDIO_DEVICE")) {
    if (!audio_.SelectOutputDevice(L"", {*device})) {
      Log(kLogWarn, "Audio: no output device named like \"%s\"", device->c_str());
    }
  }

  if (options_.vr && useVulkan_) Log(kLogWarn, "VR runs on OpenGL for now: --vr is ignored with --vulkan");

  SetUpUi();

  context_.services.scene = &scene_;
  context_.services.window = &window_;
  context_.services.camera = &camera_;
  context_.services.input = &input_;
  context_.services.devices = &scriptDevices_;
  context_.services.renderer = &renderer_;
  context_.services.frameReport = useVulkan_ ? &vkRenderer_.Report() : &renderer_.Report();
  context_.services.audio = &audio_;
  context_.services.net = net_.get();
  context_.services.physics = &physics_;
  context_.services.navigation = &navigation_;
  context_.services.streaming = &streaming_;
  context_.services.playerController = &player_;
  context_.services.importModel = [this](const std::string& path, Entity parent) {
    return LoadModel(scene_, path, parent);
  };
  context_.services.importPrepared = [this](PreparedGltf& prepared, Entity parent) {
    return InstantiatePrepared(scene_, prepared, parent);
  };
  net_->SetModelLoader([this](const std::string& path, Entity parent, std::string* properties) {
    return LoadModel(scene_, path, parent, properties);
  });
  plugins_.LoadAll(options_.pluginFolders);
  context_.services.plugins = &plugins_;

  settingsPath_ = UserDataDir(context_.title) / kSettingsFileName;
  ReadSettingsFile(gpuTier, gpuName);
  if (options_.vr && !useVulkan_) StartVr();
  ReadTestScripts();
  startup_.Mark("audio, UI and settings");

  if (options_.benchmark) {
    if (!FinishVulkanStart()) return VulkanFailed();
    benchmarkExitCode_ = RunBenchmark();
    window_.Close();
  } else {
    playerCapsule_.Make();
    LoadLevelOrTestLevel();
    startup_.Mark("level file");
    StartLevel();
    if (!FinishVulkanStart()) return VulkanFailed();
    if (options_.hostPort > 0) {
      net_->Host(options_.hostPort, 8);
    } else if (!options_.joinHost.empty()) {
      net_->Join(options_.joinHost, options_.joinPort);
    }
  }

  // Development runs with a level file listen for the editor, also after a failed load.
  if (!options_.packaged && options_.screenshotPath.empty() && !options_.levelPath.empty()) liveLink_.Start();

  if (options_.cameraGiven) {
    camera_.position = options_.cameraPosition;
    camera_.yaw = options_.cameraYaw;
    camera_.pitch = options_.cameraPitch;
    player_.flying = true;  // the run starts with a flying camera there
  }

  bool screenshotMode = !options_.screenshotPath.empty();
  if (screenshotMode || options_.packaged) statsOverlay_ = false;
  if (!screenshotMode) window_.SetCursorCaptured(true);
  return -1;
}

int Application::VulkanFailed() {
  // Without a dialog in test mode, the log is the only place a test can read why.
  if (testMode_) Log(kLogError, "%s", kVulkanFailed);
  return Fatal(kVulkanFailed);
}

bool Application::FinishVulkanStart() {
  if (!useVulkan_) return true;
  if (!vkRendererStart_.valid()) return vulkanStarted_;
  vulkanStarted_ = vkRendererStart_.get();
  // The waits are added to the steps they belong to.
  startup_.Mark("renderer");
  // The UI's font upload goes through the queue the renderer's set-up was using.
  if (vulkanStarted_ && !vkUi_.Init(vkContext_)) {
    Log(kLogWarn, "Vulkan: the UI backend could not start; the UI is not drawn");
  }
  startup_.Mark("audio, UI and settings");
  return vulkanStarted_;
}

void Application::ReadLevelAhead() {
  if (options_.benchmark || options_.levelPath.empty()) return;
  std::error_code ec;
  if (!std::filesystem::is_regular_file(options_.levelPath, ec)) return;  // LoadLevel says why
  // Reading needs neither the window nor the renderer, whose start (a second on a software
  // driver, more with Vulkan's shader compiles) it overlaps; the shared worker pool serves one
  // caller at a time, so the reading has a pool of its own.
  levelReadAhead_ = std::async(std::launch::async, [path = options_.levelPath] {
    WorkerPool pool(WorkerPool::WorkerCountFor(std::thread::hardware_concurrency()),
                    WorkerPool::EnabledFor(platform::GetEnv("QV_JOBS")));
    return ReadLevelFile(path, pool);
  });
}

void Application::ReadTestScripts() {
  for (const auto& path : options_.scripts) {
    std::string text;
    if (!platform::ReadWholeFile(path, text) || text.empty()) {
      Log(kLogWarn, "Could not read script %s", path.c_str());
      continue;
    }
    context_.testScripts.emplace_back(std::filesystem::path(path).filename().string(), std::move(text));
  }
}

}  // namespace qv
