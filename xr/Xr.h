#pragma once
// Virtual reality through an installed OpenXR runtime, for the OpenGL renderer: the instance,
// the headset's session on the game window's context, a colour swapchain per eye and one for a
// floating menu panel, the session's state changes, frame pacing and submission, and the
// controllers. Every failure is a warning in the log and leaves the game on the desktop.
// Main thread only, with the window's OpenGL context current.
#include <functional>
#include <glm/gtc/quaternion.hpp>
#include <glm/mat4x4.hpp>
#include <glm/vec2.hpp>
#include <glm/vec3.hpp>
#include <memory>
#include <string>

struct GLFWwindow;

namespace qv {

/// A tracked pose in the play space (metres). An invalid pose is position 0, orientation
/// identity: a pose counts only when the runtime flagged both parts valid, every number is
/// finite and the orientation is not of zero length.
struct XrPose {
  glm::vec3 position{0.0f};
  glm::quat orientation{1.0f, 0.0f, 0.0f, 0.0f};
  bool valid = false;
};

/// Which of the player's hands a controller is in.
enum class Hand { Left, Right };

/// One controller as read this frame; the reset value (everything released, poses invalid) is
/// what the game sees outside the FOCUSED state.
struct XrHand {
  XrPose grip;
  XrPose aim;
  float trigger = 0.0f;  // 0..1
  float squeeze = 0.0f;  // 0..1
  bool primary = false;
  bool secondary = false;
  bool stickClick = false;
  glm::vec2 stick{0.0f};  // left hand: the move stick; right hand: the turn stick
};

class Xr {
 public:
  /// What the per-eye callback receives; `poseValid` is always true when it runs.
  struct Eye {
    glm::vec3 position{0.0f};
    glm::quat orientation{1.0f, 0.0f, 0.0f, 0.0f};
    bool poseValid = false;
    float angleLeft = 0.0f, angleRight = 0.0f, angleUp = 0.0f, angleDown = 0.0f;  // radians
    unsigned framebuffer = 0;  // bound to the acquired swapchain image
    int width = 0;
    int height = 0;
  };
  /// The menu panel: where it floats, how wide it is, and what draws its 1280 x 720 image.
  struct Panel {
    XrPose pose;
    float width = 1.2f;  // metres
    std::function<void(unsigned framebuffer, int width, int height)> draw;
  };

  static constexpr int kPanelWidth = 1280;
  static constexpr int kPanelHeight = 720;
  /// Labels and messages of the failures of Init, in the order the steps run.
  static constexpr const char* kNoRuntime =
      "VR: no OpenXR runtime installed (Meta Quest Link, SteamVR...); playing on the desktop";
  static constexpr const char* kNoOpenGl = "VR: the VR runtime doesn't support OpenGL games; playing on the desktop";

  Xr();
  /// Ends a running session and destroys everything first.
  ~Xr();
  Xr(const Xr&) = delete;
  Xr& operator=(const Xr&) = delete;

  /// Creates the instance, session, play space, swapchains and actions for the window's current
  /// OpenGL context. `renderScale` (per-eye resolution factor) is clamped to 0.5..2. False (with
  /// the reason in the log) on any failure, leaving nothing behind: stay on the desktop.
  bool Init(GLFWwindow* window, const std::string& applicationName, float renderScale);
  /// Ends a running session and destroys everything; Init may run again afterwards.
  void Shutdown();
  /// Once a frame before input is read: ends a frame left open, handles the session's state
  /// changes, waits for the headset's frame and reads the head and the controllers.
  void PollEvents();
  /// Once a frame after PollEvents: draws both eyes through `drawEye` and, with a panel, the
  /// panel's image, and submits the frame. Nothing unless running and a frame was waited on.
  void RenderFrame(const std::function<void(int eye, const Eye&)>& drawEye, const Panel* panel);

  bool HasSession() const;
  bool IsRunning() const;
  /// Running and the headset shows the game with input focus.
  bool IsFocused() const;
  /// The session was lost or the runtime asked the game to leave VR.
  bool ExitRequested() const;
  /// The play space is STAGE (floor level) rather than LOCAL (seated).
  bool IsRoomScale() const;
  /// The headset's display period in seconds; 0 before the first frame.
  float FramePeriod() const;
  /// The render scale Init stored (1 before).
  float RenderScale() const;
  XrPose Head() const;
  /// The headset's audio output device as the runtime names it; empty when none.
  std::wstring AudioDeviceId() const;
  /// The left or right controller as read this frame.
  const XrHand& HandState(Hand hand) const;
  /// One vibration of a controller: only while focused; amplitude clamped to 0..1, `seconds`
  /// turned into whole nanoseconds (negative counts as 0, far too long as the longest the API
  /// takes); a non-finite amplitude or duration sends nothing.
  void Haptic(Hand hand, float amplitude, float seconds);

  /// The OpenGL projection (clip z -1..1) of the eye's asymmetric field of view.
  static glm::mat4 ProjectionFromFov(const Eye& eye, float nearPlane, float farPlane);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

/// The OpenGL projection (clip z -1..1) of an asymmetric eye frustum; angles in radians.
glm::mat4 ProjectionFromFov(float angleLeft, float angleRight, float angleUp, float angleDown, float nearPlane,
                            float farPlane);

}  // namespace qv
