// OpenXR sessions are not built yet: every start reports that no runtime can be used, so the
// game plays on the desktop, and every query answers as a headset that is not there.
#include "xr/Xr.h"

#include <cmath>

#include "app/core/Log.h"

namespace qv {

struct Xr::Impl {};

Xr::Xr() : impl_(std::make_unique<Impl>()) {}
Xr::~Xr() = default;

bool Xr::Init(GLFWwindow*, const std::string&, float) {
  Log(kLogWarn, "VR: this build cannot use an OpenXR runtime; playing on the desktop");
  return false;
}

void Xr::Shutdown() {}
bool Xr::HasSession() const { return false; }
void Xr::PollEvents() {}
bool Xr::ExitRequested() const { return false; }
bool Xr::IsRunning() const { return false; }
bool Xr::IsFocused() const { return false; }
bool Xr::IsRoomScale() const { return false; }
float Xr::FramePeriod() const { return 0.0f; }
XrPose Xr::Head() const { return {}; }
XrHand Xr::HandState(Hand) const { return {}; }
void Xr::Haptic(Hand, float, float) {}
std::wstring Xr::AudioDeviceId() const { return {}; }
void Xr::RenderFrame(const std::function<void(int, const Eye&)>&, const Panel*) {}

glm::mat4 ProjectionFromFov(float angleLeft, float angleRight, float angleUp, float angleDown,
                            float nearPlane, float farPlane) {
  const float left = std::tan(angleLeft), right = std::tan(angleRight);
  const float up = std::tan(angleUp), down = std::tan(angleDown);
  const float width = right - left, height = up - down;
  glm::mat4 m(0.0f);
  m[0][0] = 2.0f / width;
  m[1][1] = 2.0f / height;
  m[2][0] = (right + left) / width;
  m[2][1] = (up + down) / height;
  m[2][2] = -(farPlane + nearPlane) / (farPlane - nearPlane);
  m[2][3] = -1.0f;
  m[3][2] = -2.0f * farPlane * nearPlane / (farPlane - nearPlane);
  return m;
}

}  // namespace qv
