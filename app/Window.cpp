/*
 * Wraps one GLFW window and turns its events into input that stays fixed for a frame. Create
 * starts GLFW, places a hidden window, hooks up the callbacks and, for OpenGL, makes the context
 * current before loading entry points. Each Poll lets the callbacks queue presses, reads what is
 * held now and passes both through ApplySample, whose results the key, button and cursor queries
 * return until the next Poll. Monitor choice is plain arithmetic on rectangles, kept apart from
 * the GLFW calls that gather them. Destroy shuts down GLFW for the whole process, not just for
 * this window.
 */
#include "app/Window.h"

#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "app/core/Log.h"
#include "app/core/Utf8.h"
#include "platform/Environment.h"
#include "render/Gl.h"

namespace qv {
namespace {

// Process-wide like GLFW's own state: Destroy on one Window clears it for all of them.
bool gGlfwActive = false;

std::vector<GLFWmonitor*> GlfwMonitors() {
  int count = 0;
  GLFWmonitor** list = glfwGetMonitors(&count);
  // The array belongs to GLFW, so the handles are copied out; null means no monitors or an error
  // and gives an empty list.
  return list ? std::vector<GLFWmonitor*>(list, list + count) : std::vector<GLFWmonitor*>{};
}

// GLFW 3.3 reports no Win32 adapter names on X11, so adapterName stays empty here and placement
// goes by index.
std::vector<MonitorInfo> DescribeMonitors(const std::vector<GLFWmonitor*>& monitors) {
  std::vector<MonitorInfo> infos;
  for (GLFWmonitor* monitor : monitors) {
    MonitorInfo info;
    glfwGetMonitorWorkarea(monitor, &info.workArea.x, &info.workArea.y, &info.workArea.width, &info.workArea.height);
    glfwGetMonitorPos(monitor, &info.videoMode.x, &info.videoMode.y);
    // Without a mode the size stays 0 by 0, and such a rectangle contains no point, so
    // FullscreenMonitor cannot pick this monitor by position.
    if (const GLFWvidmode* mode = glfwGetVideoMode(monitor)) {
      info.videoMode.width = mode->width;
      info.videoMode.height = mode->height;
    }
    infos.push_back(info);
  }
  return infos;
}

void* GlfwProcAddress(const char* name) { return reinterpret_cast<void*>(glfwGetProcAddress(name)); }

bool GlfwHasExtension(const char* name) { return glfwExtensionSupported(name) == GLFW_TRUE; }

// Why GLFW could not start, when the cause is the window system: GLFW reports a platform error
// both when no display is named and when the named one does not answer.
std::string DisplayFailure(int glfwError) {
  bool platformError = glfwError == GLFW_PLATFORM_ERROR;
#ifdef GLFW_PLATFORM_UNAVAILABLE
  platformError = platformError || glfwError == GLFW_PLATFORM_UNAVAILABLE;
#endif
  if (!platformError) return {};
  auto named = [](const char* name) {
    std::optional<std::string> value = platform::GetEnv(name);
    // A variable that is set but empty counts as unset.
    return value && !value->empty() ? value : std::nullopt;
  };
  // A Wayland display counts only where this GLFW can use one.
#ifdef GLFW_PLATFORM_WAYLAND
  const bool wayland = glfwPlatformSupported(GLFW_PLATFORM_WAYLAND) == GLFW_TRUE;
#else
  // The version string lists the window systems GLFW was built with.
  const bool wayland = std::strstr(glfwGetVersionString(), "Wayland") != nullptr;
#endif
  // The X display is named first when both are set. With DISPLAY empty, WAYLAND_DISPLAY
  // "wayland-0" and a GLFW that supports Wayland, the result is "cannot connect to wayland-0".
  std::optional<std::string> display = named("DISPLAY");
  if (!display && wayland) display = named("WAYLAND_DISPLAY");
  return display ? "cannot connect to " + *display : "DISPLAY is not set";
}

// The UI backends install their own callbacks after these and call them first, so both see every
// event.
void KeyCallback(GLFWwindow* native, int key, int /*scancode*/, int action, int /*mods*/) {
  auto* window = static_cast<Window*>(glfwGetWindowUserPointer(native));
  if (window && action == GLFW_PRESS) window->RecordKeyPress(key);
}

void MouseButtonCallback(GLFWwindow* native, int button, int action, int /*mods*/) {
  auto* window = static_cast<Window*>(glfwGetWindowUserPointer(native));
  if (window && action == GLFW_PRESS) window->RecordMousePress(button);
}

// One key's or button's state for the coming frame, from whether it is held now, whether it was
// down last frame and the presses not shown yet. A queued press shows as one frame down; when the
// input was down last frame it was let go in between, so that release shows first.
uint8_t NextState(bool held, bool wasDown, uint8_t& queued) {
  // Two taps within one slow frame, the key now up, leave queued at 2 and show as 1, 0, 1, 0 over
  // four frames. The real state shows again only once the queue is empty, so a key that is still
  // held after its single queued press simply stays down.
  if (queued == 0) return held ? 1 : 0;
  if (wasDown) return 0;
  --queued;
  return 1;
}

}  // namespace

void GlfwErrorCallback(int code, const char* text) { Log(kLogError, "GLFW %d: %s", code, text); }

Window::Window() = default;

Window::~Window() {
  if (window_) Destroy();
}

bool Window::GlfwActive() { return gGlfwActive; }

std::optional<glm::ivec2> Window::ChooseMonitor(const std::vector<MonitorInfo>& monitors,
                                                const std::optional<std::string>& qvMonitor, int width, int height) {
  if (!qvMonitor) return std::nullopt;
  // atoi gives 0 for text without a leading number, which the next test rejects along with
  // negative values; "2x" still reads as 2.
  const int n = std::atoi(qvMonitor->c_str());
  if (n <= 0) return std::nullopt;

  const std::string adapter = "\\\\.\\DISPLAY" + std::to_string(n);
  const MonitorInfo* chosen = nullptr;
  for (const MonitorInfo& monitor : monitors) {
    if (monitor.adapterName == adapter) {
      chosen = &monitor;
      break;
    }
  }
  // Reached when no adapter name matched. The value counts from 1, the list from 0.
  if (!chosen && n <= static_cast<int>(monitors.size())) chosen = &monitors[n - 1];
  if (!chosen) return std::nullopt;

  const ScreenRect& area = chosen->workArea;
  // A 1600 by 900 window on a work area of 1920 by 1040 at (1920, 0) opens at (2080, 70). The max
  // keeps a window larger than the area from starting outside its top-left corner.
  return glm::ivec2(area.x + std::max(0, (area.width - width) / 2), area.y + std::max(0, (area.height - height) / 2));
}

int Window::FullscreenMonitor(const std::vector<MonitorInfo>& monitors, int primary, const ScreenRect& window) {
  const int cx = window.x + window.width / 2;
  const int cy = window.y + window.height / 2;
  // The primary may be -1 for "unknown", which is then returned when no rectangle holds the
  // centre.
  int chosen = primary;
  for (int i = 0; i < static_cast<int>(monitors.size()); ++i) {
    const ScreenRect& r = monitors[i].videoMode;
    // The half-open test gives a shared edge to one monitor: with two 1920-wide screens side by
    // side, x = 1920 belongs to the right one.
    if (cx >= r.x && cx < r.x + r.width && cy >= r.y && cy < r.y + r.height) chosen = i;
  }
  return chosen;
}

bool Window::StartLibrary() {
  // GLFW allows this before glfwInit, and it has to come first for a failing start to be logged.
  glfwSetErrorCallback(GlfwErrorCallback);
  noDisplayReason_.clear();
  if (glfwInit() != GLFW_TRUE) {
    // glfwGetError also clears the stored error, so the code is fetched once and handed on.
    noDisplayReason_ = DisplayFailure(glfwGetError(nullptr));
    return false;
  }
  gGlfwActive = true;
  return true;
}

bool Window::Create(int width, int height, const std::string& title, bool fullscreen, bool visible, bool focused,
                    bool opengl) {
  // Calling this after an earlier StartLibrary is fine: glfwInit returns true at once when GLFW is
  // already running.
  if (!StartLibrary()) return false;

  glfwDefaultWindowHints();
  // GLFW 3.3 has no window position hints: the window is created hidden, moved to the chosen
  // monitor, and only then shown.
  const std::optional<glm::ivec2> position =
      ChooseMonitor(DescribeMonitors(GlfwMonitors()), platform::GetEnv("QV_MONITOR"), width, height);

  glfwWindowHint(GLFW_VISIBLE, GLFW_FALSE);
  glfwWindowHint(GLFW_FOCUSED, focused ? GLFW_TRUE : GLFW_FALSE);
  // GLFW ignores the focused hint for a window created hidden, so this one decides whether
  // glfwShowWindow takes the focus.
  glfwWindowHint(GLFW_FOCUS_ON_SHOW, focused ? GLFW_TRUE : GLFW_FALSE);
  // Keeps a fullscreen window from minimising when it loses focus.
  glfwWindowHint(GLFW_AUTO_ICONIFY, GLFW_FALSE);
  if (opengl) {
    glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 4);
    glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 5);
    glfwWindowHint(GLFW_OPENGL_PROFILE, GLFW_OPENGL_CORE_PROFILE);
    glfwWindowHint(GLFW_OPENGL_FORWARD_COMPAT, GLFW_TRUE);
  } else {
    glfwWindowHint(GLFW_CLIENT_API, GLFW_NO_API);
  }

  window_ = glfwCreateWindow(width, height, CutUtf8(title, kMaxTitleBytes).c_str(), nullptr, nullptr);
  if (!window_) {
    if (opengl) Log(kLogError, "Could not create an OpenGL 4.5 window. Is your GPU driver up to date?");
    return false;
  }
  if (position) glfwSetWindowPos(window_, position->x, position->y);
  // The callbacks find their Window through this pointer, so the object must stay at its address
  // while the native window lives.
  glfwSetWindowUserPointer(window_, this);
  glfwSetKeyCallback(window_, KeyCallback);
  glfwSetMouseButtonCallback(window_, MouseButtonCallback);
  if (visible) glfwShowWindow(window_);

  if (opengl) {
    // The swap interval and the entry-point lookup both need a current context, so this comes
    // before them.
    glfwMakeContextCurrent(window_);
    glfwSwapInterval(1);
    if (!gl::LoadFunctions(GlfwProcAddress)) {
      Destroy();
      return false;
    }
    gl::DetectFeatures(GlfwProcAddress, GlfwHasExtension);
  }
  if (glfwRawMouseMotionSupported() == GLFW_TRUE) {
    glfwSetInputMode(window_, GLFW_RAW_MOUSE_MOTION, GLFW_TRUE);
  }
  // Runs after placement, because SetFullscreen saves the current position for the way back and
  // picks the monitor from it.
  if (fullscreen) SetFullscreen(true);
  if (opengl) gl::LogDriver();
  return true;
}

void Window::Destroy() {
  if (window_) glfwDestroyWindow(window_);
  // Null makes the other methods skip their GLFW calls and keeps the destructor from destroying
  // twice.
  window_ = nullptr;
  glfwTerminate();
  gGlfwActive = false;
}

void Window::Poll() {
  // Events go first: the callbacks run inside this call and fill the press queues that ApplySample
  // draws from below.
  if (gGlfwActive) glfwPollEvents();
  WindowSample sample;
  if (window_) {
    // GLFW has no key codes below 32 and reports an error when asked for one.
    for (int key = kFirstSampledKey; key <= kLastSampledKey; ++key) {
      sample.keys[key] = glfwGetKey(window_, key) == GLFW_PRESS;
    }
    for (int button = 0; button < kMouseButtonCount; ++button) {
      sample.buttons[button] = glfwGetMouseButton(window_, button) == GLFW_PRESS;
    }
    glfwGetCursorPos(window_, &sample.cursorX, &sample.cursorY);
  }
  ApplySample(sample);
}

void Window::ApplySample(const WindowSample& sample) {
  // These are the states shown last frame, not the raw ones, so NextState and KeyPressed see the
  // same down and up sequence that callers saw.
  previousKeys_ = keys_;
  previousButtons_ = buttons_;
  for (int key = kFirstSampledKey; key <= kLastSampledKey; ++key) {
    keys_[key] = NextState(sample.keys[key], previousKeys_[key], queuedKeyPresses_[key]);
  }
  for (int button = 0; button < kMouseButtonCount; ++button) {
    buttons_[button] = NextState(sample.buttons[button], previousButtons_[button], queuedButtonPresses_[button]);
  }

  // Taking the sample as its own starting point makes the first delta zero.
  if (firstSample_) {
    cursorX_ = sample.cursorX;
    cursorY_ = sample.cursorY;
    firstSample_ = false;
  }
  cursorDelta_ = captured_ ? glm::vec2(static_cast<float>(sample.cursorX - cursorX_),
                                       static_cast<float>(sample.cursorY - cursorY_))
                           : glm::vec2(0.0f);
  // Tracked even while the cursor is free, when the delta is held at zero.
  cursorX_ = sample.cursorX;
  cursorY_ = sample.cursorY;
}

void Window::RecordKeyPress(int key) {
  if (key >= kFirstSampledKey && key <= kLastSampledKey) {
    // The sum is computed as int and capped before it is stored: at 4 queued, a fifth press leaves
    // 4, so the byte cannot wrap.
    queuedKeyPresses_[key] = std::min<uint8_t>(queuedKeyPresses_[key] + 1, kMaxQueuedPresses);
  }
}

void Window::RecordMousePress(int button) {
  if (button >= 0 && button < kMouseButtonCount) {
    queuedButtonPresses_[button] = std::min<uint8_t>(queuedButtonPresses_[button] + 1, kMaxQueuedPresses);
  }
}

bool Window::KeyDown(int key) const { return key >= 0 && key < kKeyCount && keys_[key]; }

bool Window::KeyPressed(int key) const { return key >= 0 && key < kKeyCount && keys_[key] && !previousKeys_[key]; }

bool Window::MouseDown(int button) const { return button >= 0 && button < kMouseButtonCount && buttons_[button]; }

bool Window::MousePressed(int button) const {
  return button >= 0 && button < kMouseButtonCount && buttons_[button] && !previousButtons_[button];
}

void Window::SetCursorCaptured(bool captured) {
  captured_ = captured;
  if (window_) {
    glfwSetInputMode(window_, GLFW_CURSOR, captured ? GLFW_CURSOR_DISABLED : GLFW_CURSOR_NORMAL);
  }
  // GLFW may move the cursor position when the mode changes; starting afresh keeps that jump from
  // reading as mouse motion.
  firstSample_ = true;
}

bool Window::IsFullscreen() const { return window_ && glfwGetWindowMonitor(window_) != nullptr; }

void Window::SetFullscreen(bool on) {
  if (!window_ || on == IsFullscreen()) return;
  if (!on) {
    glfwSetWindowMonitor(window_, nullptr, windowedRect_.x, windowedRect_.y, windowedRect_.width, windowedRect_.height,
                         GLFW_DONT_CARE);
    return;
  }
  // Read before the switch, while the window still has its windowed place; the rectangle serves
  // both to choose the monitor and to restore the window later.
  glfwGetWindowPos(window_, &windowedRect_.x, &windowedRect_.y);
  glfwGetWindowSize(window_, &windowedRect_.width, &windowedRect_.height);

  const std::vector<GLFWmonitor*> monitors = GlfwMonitors();
  GLFWmonitor* primary = glfwGetPrimaryMonitor();
  const auto primaryAt = std::find(monitors.begin(), monitors.end(), primary);
  const int primaryIndex = primaryAt == monitors.end() ? -1 : static_cast<int>(primaryAt - monitors.begin());
  // The result indexes monitors directly, since DescribeMonitors keeps the order of its input.
  const int chosen = FullscreenMonitor(DescribeMonitors(monitors), primaryIndex, windowedRect_);
  if (chosen < 0) return;
  const GLFWvidmode* mode = glfwGetVideoMode(monitors[chosen]);
  if (!mode) return;
  // GLFW ignores the position when a monitor is given. Passing that monitor's current mode leaves
  // its resolution and refresh rate unchanged.
  glfwSetWindowMonitor(window_, monitors[chosen], 0, 0, mode->width, mode->height, mode->refreshRate);
}

glm::ivec2 Window::FramebufferSize() const {
  glm::ivec2 size(0);
  if (window_) glfwGetFramebufferSize(window_, &size.x, &size.y);
  return size;
}

void Window::SetTitle(const std::string& title) {
  if (window_) glfwSetWindowTitle(window_, CutUtf8(title, kMaxTitleBytes).c_str());
}

void Window::SetVsync(bool on) {
  if (vsyncHook_) {
    vsyncHook_(on);
    return;
  }
  if (window_) glfwSwapInterval(on ? 1 : 0);
}

void Window::SwapBuffers() {
  if (!vsyncHook_ && window_) glfwSwapBuffers(window_);
}

// The separate flag lets Close work without a native window and keeps the request after Destroy.
bool Window::ShouldClose() const { return closeRequested_ || (window_ && glfwWindowShouldClose(window_) == GLFW_TRUE); }

void Window::Close() {
  closeRequested_ = true;
  if (window_) glfwSetWindowShouldClose(window_, GLFW_TRUE);
}

}  // namespace qv
