// Turning VR on and off around the desktop game.
#include "app/Application.h"

namespace qv {

void Application::StartVr() {
  float scale = options_.vrScale > 0.0f ? options_.vrScale : 1.0f;
  // A failure is logged by the VR service; the game stays on the desktop.
  xr_.Init(window_.Native(), context_.title, scale);
}

void Application::StopVr() {
  if (xr_.HasSession()) xr_.Shutdown();
}

}  // namespace qv
