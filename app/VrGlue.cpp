// Turning VR on and off around the desktop game: the headset's session, vsync, the lighter
// graphics set and the headset's sound.
#include "app/Application.h"
#include "app/core/Log.h"

namespace qv {

void Application::StartVr() {
  // A failure is logged by the VR service; nothing here changes and the game stays on the desktop.
  if (!xr_.Init(window_.Native(), context_.title, vrScale_)) return;
  // The headset's frame timing paces the loop.
  window_.SetVsync(false);
  savedDesktopGraphics_ = SaveDesktopGraphics(renderer_.settings);
  ApplyVrGraphics();
  Log(kLogInfo, "%s", VrGraphicsLine(savedDesktopGraphics_.aa, !vrFullGraphics_).c_str());
  if (!audio_.SelectOutputDevice(xr_.AudioDeviceId(), {"Oculus", "Rift", "Quest"})) {
    Log(kLogInfo, "VR: the sound stays on the PC's output (no headset audio device found)");
  }
  vrYaw_ = camera_.yaw;
  eyeHeight_ = {};
  vrStats_ = {};
  snapTurn_ = {};
  aimSmoothing_ = {};
  context_.vrActive = true;
}

void Application::StopVr() {
  if (!xr_.HasSession()) return;
  xr_.Shutdown();
  window_.SetVsync(true);
  RestoreDesktopGraphics();
  audio_.SelectOutputDevice(L"", {});
  context_.vrActive = false;
  context_.vrHead = {};
  context_.vrHands[0] = context_.vrHands[1] = {};
  context_.hapticQueue.clear();
  ReturnItemsToBody(vrHands_, scene_, playerBody_);
  HideVrHands(vrHands_, scene_);
  input_.vrActions.fill(false);
  input_.vrStick = glm::vec2(0.0f);
  Log(kLogInfo, "VR: off; playing on the desktop");
}

void Application::ApplyVrGraphics() {
  qv::ApplyVrGraphics(renderer_.settings, savedDesktopGraphics_, !vrFullGraphics_);
}

void Application::RestoreDesktopGraphics() { qv::RestoreDesktopGraphics(renderer_.settings, savedDesktopGraphics_); }

}  // namespace qv
