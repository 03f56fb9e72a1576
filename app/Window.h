#pragma once
// The one operating-system window of a run (and the cooker's and launcher's own windows), on GLFW.
// It owns the OpenGL 4.5 core context or, for Vulkan, a window without a client API; samples the
// keyboard, mouse buttons and cursor once per frame; captures the cursor for mouse look; switches
// fullscreen; presents; and carries the vertical-sync switch.
//
// A press between two samples is never lost: GLFW's key and mouse-button callbacks count presses,
// and a key tapped and let go within one slow frame still reads down (and pressed) for one frame.
//
// Main thread only.
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <glm/vec2.hpp>

struct GLFWwindow;

namespace qv {

/// One frame's raw input as read from the window system: what `Window::Poll` hands to
/// `Window::ApplySample` once GLFW has processed its events.
struct WindowSample {
  std::array<uint8_t, 512> keys{};   // 1 while held, indexed by GLFW key code
  std::array<uint8_t, 8> buttons{};  // mouse buttons 0-7 (0 left, 1 right, 2 middle)
  double cursorX = 0.0;              // screen coordinates of the window
  double cursorY = 0.0;
};

/// A rectangle in virtual-screen coordinates (pixels).
struct ScreenRect {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
};

/// What monitor placement needs to know of one monitor.
struct MonitorInfo {
  /// The display adapter's system name ("\\.\DISPLAY2" on Windows). Empty where the window
  /// system has no such name (X11); placement then goes by the monitor's index.
  std::string adapterName;
  ScreenRect workArea;   // the desktop area not covered by task bars
  ScreenRect videoMode;  // the monitor's position and its current video mode's size
};

class Window {
 public:
  static constexpr int kKeyCount = 512;
  static constexpr int kMouseButtonCount = 8;
  /// Only GLFW's printable and function keys (space to menu) are sampled.
  static constexpr int kFirstSampledKey = 32;
  static constexpr int kLastSampledKey = 348;

  Window();
  ~Window();
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;

  /// Opens the window: with an OpenGL 4.5 core context (vsync on, entry points loaded, GPU
  /// features detected) when opengl is true, else with no client API for Vulkan. Placed on the
  /// monitor QV_MONITOR names. False when GLFW, the window or an entry point is missing.
  bool Create(int width, int height, const std::string& title, bool fullscreen, bool visible, bool focused,
              bool opengl);
  /// Starts GLFW alone, as Create does first: what needs the window system but no window (a Vulkan
  /// instance) can then be made beside the window. False without a display (`NoDisplayReason`).
  bool StartLibrary();
  /// After `Create` failed because no window system could be reached: why, as "DISPLAY is not
  /// set" or "cannot connect to :99". Empty after success or any other failure.
  const std::string& NoDisplayReason() const { return noDisplayReason_; }
  /// Destroys the native window if there is one and shuts GLFW down.
  void Destroy();

  /// Once per frame before anything reads input: processes window events and samples keys,
  /// buttons and the cursor.
  void Poll();
  /// The sampling half of `Poll` (previous-frame copies, key and button states, cursor delta),
  /// fed from a given sample. `Poll` calls it with what GLFW reports; tests drive it directly.
  /// Presses recorded since the last sample are shown first, one a frame, each followed by a
  /// frame up: a tap shorter than a frame reads down and pressed once, then up.
  void ApplySample(const WindowSample& sample);
  /// A press of a key or mouse button since the last sample, as GLFW's callbacks report it (key
  /// repeats are not presses). Codes outside the sampled ranges are ignored.
  void RecordKeyPress(int key);
  void RecordMousePress(int button);
  /// Presses waiting for a frame of their own beyond this many are dropped: a burst during a long
  /// stall (a level load) acts a few times, not once per frame for seconds afterwards.
  static constexpr uint8_t kMaxQueuedPresses = 4;

  /// Held this frame; false for codes outside 0-511.
  bool KeyDown(int key) const;
  /// Held this frame and not the previous one; false outside 0-511.
  bool KeyPressed(int key) const;
  /// The same for mouse buttons 0-7; false outside.
  bool MouseDown(int button) const;
  bool MousePressed(int button) const;
  /// Cursor motion since the previous sample in screen units; (0, 0) unless captured.
  glm::vec2 CursorDelta() const { return cursorDelta_; }

  /// Captured: the cursor is hidden and unbounded (mouse look). The next sample after any change
  /// reports no motion.
  void SetCursorCaptured(bool captured);
  bool CursorCaptured() const { return captured_; }

  /// Moves the window onto the monitor under its centre at that monitor's video mode, or back to
  /// the saved windowed rectangle. Does nothing without a native window or when already so.
  void SetFullscreen(bool on);
  bool IsFullscreen() const;
  /// The rectangle that leaving fullscreen restores.
  const ScreenRect& WindowedRect() const { return windowedRect_; }

  /// Framebuffer size in pixels; (0, 0) without a native window.
  glm::ivec2 FramebufferSize() const;
  void SetTitle(const std::string& title);

  /// Longest window title in bytes; a longer one is cut on a character boundary (the window
  /// system refuses huge titles with an error that ends the program).
  static constexpr std::size_t kMaxTitleBytes = 256;

  /// Replaces the swap interval: a Vulkan run installs its own present-mode switch here, and
  /// `SwapBuffers` then presents nothing.
  void SetVsyncHook(std::function<void(bool)> hook) { vsyncHook_ = std::move(hook); }
  void SetVsync(bool on);
  void SwapBuffers();

  /// The window was asked to close (close button or `Close`); stays set once set.
  bool ShouldClose() const;
  void Close();

  /// The GLFW window, null before `Create` and after `Destroy`. For the UI backends, Vulkan's
  /// surface and VR's context.
  GLFWwindow* Native() const { return window_; }

  /// True while GLFW is initialised (between a successful `Create` and `Destroy`); queries that
  /// need GLFW (key names, gamepads) check it first.
  static bool GlfwActive();

  /// Where a window of this size opens: centred on the work area of the monitor that QV_MONITOR
  /// (its value given here, absent when unset) names, clamped to its top-left corner when larger.
  /// The monitor is the one whose adapter name is "\\.\DISPLAY<n>", else the n-th of the list
  /// (from 1). Nothing when the value is not above 0 or names no monitor: the system places it.
  static std::optional<glm::ivec2> ChooseMonitor(const std::vector<MonitorInfo>& monitors,
                                                 const std::optional<std::string>& qvMonitor, int width, int height);
  /// The monitor fullscreen goes to: the last one whose video-mode rectangle contains the
  /// window's centre (left and top edges inside, right and bottom outside), else the primary.
  static int FullscreenMonitor(const std::vector<MonitorInfo>& monitors, int primary, const ScreenRect& window);

 private:
  std::function<void(bool)> vsyncHook_;
  GLFWwindow* window_ = nullptr;
  std::array<uint8_t, kKeyCount> keys_{};
  std::array<uint8_t, kKeyCount> previousKeys_{};
  std::array<uint8_t, kMouseButtonCount> buttons_{};
  std::array<uint8_t, kMouseButtonCount> previousButtons_{};
  std::array<uint8_t, kKeyCount> queuedKeyPresses_{};
  std::array<uint8_t, kMouseButtonCount> queuedButtonPresses_{};
  double cursorX_ = 0.0;
  double cursorY_ = 0.0;
  glm::vec2 cursorDelta_{0.0f};
  bool firstSample_ = true;
  bool captured_ = false;
  ScreenRect windowedRect_{100, 100, 1600, 900};
  bool closeRequested_ = false;
  std::string noDisplayReason_;
};

/// GLFW's error callback: logs error "GLFW <code>: <description>".
void GlfwErrorCallback(int code, const char* text);

}  // namespace qv
