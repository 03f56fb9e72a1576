#pragma once
// Virtual reality through an installed OpenXR runtime, for the OpenGL renderer. Every failure
// falls back to desktop play.
#include <functional>
#include <glm/gtc/quaternion.hpp>
#include <glm/mat4x4.hpp>
#include <glm/vec3.hpp>
#include <memory>
#include <string>

struct GLFWwindow;

namespace qv {

struct XrPose {
  glm::vec3 position{0.0f};
  glm::quat orientation{1.0f, 0.0f, 0.0f, 0.0f};
  bool valid = false;
};

/// Which of the player's hands a controller is in.
enum class Hand { Left, Right };

struct XrHand {
  XrPose grip;
  XrPose aim;
  float trigger = 0.0f;  // 0..1
  float squeeze = 0.0f;  // 0..1
  bool primary = false;
  bool secondary = false;
  bool stickClick = false;
  float thumbstickX = 0.0f;
  float thumbstickY = 0.0f;
};

class Xr {
 public:
  struct Eye {
    glm::vec3 position{0.0f};
    glm::quat orientation{1.0f, 0.0f, 0.0f, 0.0f};
    bool poseValid = false;
    float angleLeft = 0.0f, angleRight = 0.0f, angleUp = 0.0f, angleDown = 0.0f;  // radians
    unsigned framebuffer = 0;
    int width = 0;
    int height = 0;
  };
  struct Panel {
    glm::vec3 position{0.0f};
    glm::quat orientation{1.0f, 0.0f, 0.0f, 0.0f};
    float width = 1.2f;  // metres
    std::function<void(unsigned framebuffer, int width, int height)> draw;
  };

  Xr();
  ~Xr();
  Xr(const Xr&) = delete;
  Xr& operator=(const Xr&) = delete;

  /// Creates the instance, session, play space, swapchains and actions. False (with the reason
  /// in the log) on any failure, leaving nothing behind.
  bool Init(GLFWwindow* window, const std::string& applicationName, float renderScale);
  void Shutdown();

  bool HasSession() const;
  void PollEvents();
  bool ExitRequested() const;
  bool IsRunning() const;
  bool IsFocused() const;
  bool IsRoomScale() const;
  float FramePeriod() const;
  XrPose Head() const;
  XrHand HandState(Hand hand) const;
  void Haptic(Hand hand, float amplitude, float seconds);
  std::wstring AudioDeviceId() const;
  void RenderFrame(const std::function<void(int eye, const Eye&)>& drawEye, const Panel* panel);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

/// The OpenGL projection (clip z -1..1) of an asymmetric eye frustum.
glm::mat4 ProjectionFromFov(float angleLeft, float angleRight, float angleUp, float angleDown,
                            float nearPlane, float farPlane);

}  // namespace qv
