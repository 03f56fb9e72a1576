// The chooser window: its own small window and Dear ImGui context, before Application exists.
#include "app/LauncherWindow.h"

#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>
#include <imgui.h>
#include <imgui_impl_glfw.h>
#include <imgui_impl_opengl3.h>
#include <stb_image_write.h>

#include <chrono>
#include <thread>
#include <vector>

#include "app/Settings.h"
#include "app/UiFonts.h"
#include "app/core/UserData.h"
#include "app/Window.h"
#include "app/core/Log.h"
#include "launcher/Choice.h"
#include "launcher/UpdateState.h"
#include "platform/Environment.h"
#include "platform/Keyboard.h"
#include "platform/Process.h"
#include "render/Gl.h"
#include "update/Http.h"

namespace qv::launcher {
namespace {

constexpr int kWidth = 640;
constexpr int kHeight = 500;
// The extra 110 makes room for the update panel, 92 high, and the spacing around it.
constexpr int kHeightWithUpdate = 610;
/// How long a closing launcher waits for a cancelled download to stop writing.
constexpr auto kCancelWait = std::chrono::seconds(2);

const ImVec4 kBackground(0.06f, 0.07f, 0.09f, 1.0f);
const ImVec4 kPanel(0.10f, 0.22f, 0.16f, 1.0f);
const ImVec4 kSelected(0.20f, 0.42f, 0.70f, 1.0f);

struct Fonts {
  ImFont* button = nullptr;
  ImFont* heading = nullptr;
};

// Needs the window's OpenGL context to be current. The ImGui context comes first because the
// style, fonts and both backends live in it.
Fonts SetUpUi(GLFWwindow* window) {
  IMGUI_CHECKVERSION();
  ImGui::CreateContext();
  ImGuiIO& io = ImGui::GetIO();
  // A null name keeps Dear ImGui from writing its layout file to the working directory.
  io.IniFilename = nullptr;
  io.ConfigFlags |= ImGuiConfigFlags_NavEnableKeyboard | ImGuiConfigFlags_NavEnableGamepad;
  ImGui::StyleColorsDark();
  ImGuiStyle& style = ImGui::GetStyle();
  style.FrameRounding = 6.0f;
  style.WindowPadding = ImVec2(32.0f, 26.0f);
  style.ItemSpacing = ImVec2(10.0f, 8.0f);
  style.Colors[ImGuiCol_WindowBg] = kBackground;
  style.Colors[ImGuiCol_Button] = ImVec4(0.16f, 0.29f, 0.48f, 1.0f);
  style.Colors[ImGuiCol_ButtonHovered] = ImVec4(0.22f, 0.40f, 0.66f, 1.0f);
  style.Colors[ImGuiCol_ButtonActive] = ImVec4(0.12f, 0.24f, 0.42f, 1.0f);
  Fonts fonts;
  AddUiFont("NotoSans-Regular.ttf", 18.0f);  // the default font: the first one added
  fonts.button = AddUiFont("NotoSans-Regular.ttf", 22.0f);
  fonts.heading = AddUiFont("Roboto-Medium.ttf", 40.0f);
  // The true installs the backend's GLFW callbacks, through which the mouse and keyboard reach the
  // widgets.
  ImGui_ImplGlfw_InitForOpenGL(window, true);
  ImGui_ImplOpenGL3_Init("#version 450");
  return fonts;
}

// Undoes SetUpUi in reverse. It must run while the window still exists, since the OpenGL backend
// deletes its GPU objects here.
void ShutDownUi() {
  ImGui_ImplOpenGL3_Shutdown();
  ImGui_ImplGlfw_Shutdown();
  ImGui::DestroyContext();
}

void SaveScreenshot(const std::string& path, glm::ivec2 size) {
  // A minimised window can have an empty framebuffer; no file is written then.
  if (size.x <= 0 || size.y <= 0) return;
  const size_t stride = static_cast<size_t>(size.x) * 4;
  std::vector<unsigned char> pixels(stride * static_cast<size_t>(size.y));
  gl::glPixelStorei(GL_PACK_ALIGNMENT, 1);
  gl::glReadPixels(0, 0, size.x, size.y, GL_RGBA, GL_UNSIGNED_BYTE, pixels.data());
  // OpenGL returns the bottom row first and PNG wants the top one first, so at a height of 500
  // output row 0 comes from source row 499.
  std::vector<unsigned char> upright(pixels.size());
  for (int y = 0; y < size.y; ++y)
    std::copy_n(pixels.data() + static_cast<size_t>(size.y - 1 - y) * stride, stride, upright.data() + y * stride);
  stbi_write_png(path.c_str(), size.x, size.y, 4, upright.data(), static_cast<int>(stride));
}

struct ModeRow {
  Mode mode;
  const char* label;
  const char* description;
  bool enabled;
};

// Everything one run of the window changes.
struct Session {
  // The references point at the caller's game and at Run's window, both of which outlive the
  // session.
  const Game& game;
  // Shared with the detached check and download threads, whose own copies keep it alive if they
  // outlast the window.
  std::shared_ptr<UpdateState> state;
  Window& window;
  Fonts fonts;
  bool vrOffered = false;
  bool remember = false;
  Mode selected = Mode::Normal;
  // Starts as Quit so that closing the window without choosing counts as quitting.
  Mode result = Mode::Quit;
  bool finished = false;
  bool quitForUpdate = false;
  // Raised at the start of DrawFrame, so the first frame drawn is 1.
  int frame = 0;
  std::string press;
};

// The update panel, drawn under the state's mutex so its info and error agree.
void DrawUpdatePanel(Session& s, float width) {
  UpdateState& state = *s.state;
  if (!state.available || state.done) return;
  int windowWidth = 0, windowHeight = 0;
  glfwGetWindowSize(s.window.Native(), &windowWidth, &windowHeight);
  // Grows the window once: after going from 500 to 610 the test no longer holds.
  if (windowHeight < 600) glfwSetWindowSize(s.window.Native(), windowWidth, kHeightWithUpdate);

  ImGui::PushStyleColor(ImGuiCol_ChildBg, kPanel);
  ImGui::BeginChild("##update", ImVec2(width, 92.0f));
  ImGui::SetCursorPos(ImVec2(14.0f, 10.0f));
  ImGui::Indent(14.0f);
  ImGui::Text("Version %s is out.", state.info.version.c_str());
  // Tested before busy, so an error is shown whether or not the busy flag is still set.
  if (state.failed) {
    ImGui::TextWrapped("The update didn't work: %s.", state.error.c_str());
    if (!state.info.page.empty() && ImGui::Button("Open the download page")) {
      if (!platform::OpenWebPage(state.info.page))
        Log(kLogWarn, "Launcher: the download page is not a web address; not opened");
    }
  } else if (state.busy) {
    float progress = state.progress;
    ImGui::ProgressBar(progress, ImVec2(width - 28.0f, 0.0f), ProgressLabel(progress));
  } else {
    if (!state.info.notes.empty()) ImGui::TextDisabled("%s", state.info.notes.c_str());
    bool clicked = ImGui::Button("Update now");
    if (UpdatePressed(clicked, s.frame, s.press)) {
      // Set before the thread starts, so the next frame shows the progress bar instead of the
      // button and no second download can begin. StopDownload then also waits for a thread that
      // has barely started.
      state.busy = true;
      // The thread gets its own copies of the state pointer and the game, so it does not depend on
      // the session's lifetime.
      std::thread(DownloadUpdate, s.state, s.game).detach();
    }
  }
  ImGui::Unindent(14.0f);
  ImGui::EndChild();
  ImGui::PopStyleColor();
  ImGui::Spacing();
}

void DrawModeRows(Session& s, float width) {
  // Rebuilt each frame because the VR row's text and enabled flag follow vrOffered.
  const ModeRow rows[] = {
      {Mode::Normal, "Play", "On this screen.", true},
      {Mode::Vulkan, "Play with Vulkan", "The newer renderer: try it if the game runs slowly or looks wrong.", true},
      {Mode::Vr, "Play in VR",
       s.vrOffered ? "In a headset: a Quest over Link or Air Link, or SteamVR."
                   : "No VR software found: install the Meta Quest Link app or SteamVR.",
       s.vrOffered},
  };
  for (const auto& row : rows) {
    ImGui::BeginDisabled(!row.enabled);
    ImGui::PushFont(s.fonts.button);
    bool selected = row.mode == s.selected;
    if (selected) ImGui::PushStyleColor(ImGuiCol_Button, kSelected);
    // Only on the first frame, so keyboard navigation starts at the saved choice; repeating it
    // would pull the focus back whenever the player moved it.
    if (selected && s.frame == 1) ImGui::SetKeyboardFocusHere();
    bool clicked = ImGui::Button(row.label, ImVec2(width, 48.0f));
    if (selected) ImGui::PopStyleColor();
    ImGui::PopFont();
    ImGui::EndDisabled();
    ImGui::TextDisabled("%s", row.description);
    ImGui::Spacing();
    // The scripted press goes through the same test as a click, so both end the window by the same
    // path.
    if (RowPressed(clicked, s.frame, s.press, row.mode, row.enabled)) {
      s.result = row.mode;
      s.selected = row.mode;
      s.finished = true;
    }
  }
}

// A scripted run whose press can never be carried out ends, so automation sees it fail instead of
// waiting for ever.
void EndAnUnreachablePress(Session& s) {
  // An empty press means no scripted run, and a session already finished needs no verdict.
  if (s.finished || s.press.empty()) return;
  std::string problem;
  {
    // DrawFrame has released this mutex before calling, so the thread does not lock it twice. The
    // lock covers PressProblem too, as the view is built from shared fields.
    std::lock_guard lock(s.state->mutex);
    const PressView view{s.vrOffered, s.state->checked, s.state->available, s.state->failed, s.state->error};
    problem = PressProblem(s.press, s.frame, view);
  }
  if (problem.empty()) return;
  Log(kLogError, "Launcher: %s", problem.c_str());
  s.finished = true;
  s.result = Mode::Failed;
}

void DrawFrame(Session& s, const std::optional<std::string>& screenshot) {
  ++s.frame;
  // Events are polled before the ImGui frame begins, so the widgets react to this frame's input.
  // Both backends must start their frame before ImGui::NewFrame.
  s.window.Poll();
  ImGui_ImplOpenGL3_NewFrame();
  ImGui_ImplGlfw_NewFrame();
  ImGui::NewFrame();

  const ImGuiIO& io = ImGui::GetIO();
  ImGui::SetNextWindowPos(ImVec2(0.0f, 0.0f));
  // Read anew each frame, so the ImGui window follows when the update panel enlarges the real one.
  ImGui::SetNextWindowSize(io.DisplaySize);
  ImGui::Begin("##launcher", nullptr,
               ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoSavedSettings);
  const float width = ImGui::GetContentRegionAvail().x;

  ImGui::PushFont(s.fonts.heading);
  ImGui::TextUnformatted(s.game.title.c_str());
  ImGui::PopFont();
  if (!s.game.version.empty()) ImGui::TextDisabled("Version %s", s.game.version.c_str());
  ImGui::Spacing();

  {
    // One lock spans the panel and the done test, so both see the same state. It is released
    // before the rows are drawn.
    std::lock_guard lock(s.state->mutex);
    DrawUpdatePanel(s, width);
    if (s.state->done) {
      s.finished = true;
      s.quitForUpdate = true;
      s.result = Mode::Quit;
    }
  }

  ImGui::TextUnformatted("How do you want to play?");
  ImGui::Spacing();
  DrawModeRows(s, width);

  EndAnUnreachablePress(s);

  ImGui::Checkbox("Remember my choice", &s.remember);
  ImGui::SameLine();
  ImGui::TextDisabled("(hold Shift as the game starts to see this again)");

  // Comes after the rows, so Escape overrides a mode pressed in the same frame.
  if (ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Escape), true)) {
    s.finished = true;
    s.result = Mode::Quit;
  }
  ImGui::End();

  ImGui::Render();
  // The viewport is in pixels, which can differ from the window's size on a scaled display.
  glm::ivec2 size = s.window.FramebufferSize();
  gl::glViewport(0, 0, size.x, size.y);
  gl::glClearColor(kBackground.x, kBackground.y, kBackground.z, kBackground.w);
  gl::glClear(GL_COLOR_BUFFER_BIT);
  ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
  // Taken before the swap, because the back buffer's contents are undefined afterwards.
  if (screenshot && s.frame == kScreenshotFrame) SaveScreenshot(*screenshot, size);
  s.window.SwapBuffers();
}

// Closing mid-download: the download stops at its next chunk; wait a little for it so the
// process does not end under a thread that is still writing.
void StopDownload(UpdateState& state) {
  // With no download running, busy is false and the wait ends at once. Otherwise it checks every
  // 10 ms until the download ends or two seconds have passed.
  state.cancel = true;
  auto until = std::chrono::steady_clock::now() + kCancelWait;
  while (state.busy && !state.done && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

}  // namespace

// Settles how the game starts. A remembered choice returns without a window unless Shift is held
// or an update is found; otherwise the window runs until a row, Escape, closing, a finished update
// or the timeout ends it. Only a chosen mode is written to the settings.
Mode Run(const Game& game) {
  // Taken before the update check, so time spent there counts towards the timeout, which is tested
  // between frames.
  const auto started = std::chrono::steady_clock::now();
  const std::optional<double> timeout = LauncherTimeout(platform::GetEnv("QV_LAUNCHER_TIMEOUT"));
  update::InitNetwork();  // on the main thread, before any check or download thread
  const auto settingsPath = UserDataDir(game.title) / kSettingsFileName;
  nlohmann::json settings = ReadJsonFile(settingsPath);
  const bool vrOffered = platform::VrRuntimeOffered();
  const SavedChoice saved = ReadSavedChoice(settings, game.vr, vrOffered);

  auto state = std::make_shared<UpdateState>();
  // An update check needs the feed, the id and the version; without any one of them it is skipped.
  const bool configured = !game.updateFeed.empty() && !game.id.empty() && !game.version.empty();
  bool checked = false;
  if (saved.remember && !platform::ShiftHeld()) {
    if (configured) {
      update::Info info;
      // Runs on this thread with its own time limit, as the game's start waits for it. True here
      // means an update was found, not merely that the check ran.
      checked = update::Check(game.updateFeed, game.id, game.version, &info, kRememberedCheckTimeoutMs);
      std::lock_guard lock(state->mutex);
      state->info = info;
      state->available = checked;
      state->checked = true;
    }
    if (!checked) {
      Log(kLogInfo, "Launcher: %s (remembered; hold Shift as the game starts to choose again)", ModeName(saved.mode));
      return saved.mode;
    }
  }
  // Reached with checked false only when nothing was remembered or Shift was held, so the check
  // can run behind the open window.
  if (configured && !checked) {
    std::thread(CheckForUpdate, state, game).detach();
  } else {
    // No other thread has the state on this path, so no lock is needed. The flag tells a scripted
    // press that no answer is still to come.
    state->checked = true;
  }

  Window window;
  // Without a window the player cannot be asked, so the saved mode is used and the game can still
  // start.
  if (!window.Create(kWidth, kHeight, game.title, false, true, true, true)) return saved.mode;
  // Stops the player from resizing; DrawUpdatePanel can still change the size from code.
  glfwSetWindowAttrib(window.Native(), GLFW_RESIZABLE, GLFW_FALSE);

  Session s{game, state, window};
  s.fonts = SetUpUi(window.Native());
  s.vrOffered = vrOffered;
  s.remember = saved.remember;
  s.selected = saved.mode;
  // An unset variable gives an empty string, which means no scripted press.
  s.press = platform::GetEnv("QV_LAUNCHER_PRESS").value_or("");
  const std::optional<std::string> screenshot = platform::GetEnv("QV_LAUNCHER_SCREENSHOT");

  while (!s.finished && !window.ShouldClose()) {
    const std::chrono::duration<double> ran = std::chrono::steady_clock::now() - started;
    if (timeout && ran.count() > *timeout) {
      Log(kLogError, "Launcher: timed out after %g s (QV_LAUNCHER_TIMEOUT)", *timeout);
      s.result = Mode::Failed;
      break;
    }
    DrawFrame(s, screenshot);
  }

  // The order matters: the download is stopped first, then the UI is shut down while its OpenGL
  // context exists, and the window goes last.
  StopDownload(*state);
  ShutDownUi();
  window.Destroy();

  // Failed and Quit return before anything is saved, so ticking the box and then pressing Escape
  // leaves the settings file unchanged.
  if (s.result == Mode::Failed) return Mode::Failed;
  if (s.result == Mode::Quit) {
    if (s.quitForUpdate) Log(kLogInfo, "Launcher: quitting so the update can be put in");
    return Mode::Quit;
  }
  // The choice goes into the settings object read at the start, so its other entries are written
  // back with it. An unticked box is passed on as well.
  WriteChoice(settings, s.result, s.remember);
  SaveJsonAtomic(settingsPath, settings);
  Log(kLogInfo, "Launcher: %s%s", ModeName(s.result), s.remember ? " (remembered)" : "");
  return s.result;
}

}  // namespace qv::launcher
