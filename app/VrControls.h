#pragma once
// The rules that turn the headset and controllers into the game's view and input: the play
// space's turn, the room-scale eye-height calibration, the frame statistics, the window's copy
// of the left eye, the controller mapping, snap turning and the pointer's smoothing.
#include <array>
#include <glm/gtc/quaternion.hpp>
#include <glm/vec2.hpp>
#include <glm/vec4.hpp>
#include <optional>
#include <string>

#include "app/core/InputAction.h"
#include "xr/Xr.h"

namespace qv {

/// The play space's heading in the world: a turn about +Y by -(yaw + 90) degrees, so that the
/// headset's -Z looks along the camera yaw `yawDegrees`.
glm::quat VrYawRotation(float yawDegrees);

/// Room-scale eye height: after a second with the head above 0.5 m the game's eye height is
/// matched to the player's; it follows a higher head (the player stood up), never a lower one.
struct EyeHeightCalibration {
  float offset = 0.0f;    // m added to tracked heights
  float measured = 0.0f;  // m
  float logged = 0.0f;    // m
  float smoothed = 0.0f;  // m
  bool done = false;
  double start = -1.0;  // s, -1 before the first sample
  double last = 0.0;    // s

  /// One sample of the tracked head height at `now` (window timer, s); the info line to log
  /// when there is one.
  std::optional<std::string> Update(float trackedHeight, double now, float standingEyeHeight);
};

/// Frame times against the headset's period; every 10 s of frames the line to log.
struct VrFrameStats {
  int frames = 0;
  int late = 0;
  float sum = 0.0f;
  float worst = 0.0f;

  std::optional<std::string> Add(float dt, float period);
};

/// The source rectangle (x0, y0, x1, y1) of the eye image that fills a window of another
/// aspect ratio: the centred crop of the window's shape.
glm::ivec4 CentreCrop(glm::ivec2 eye, glm::ivec2 window);

/// The input actions the controllers hold down this frame.
std::array<bool, kInputActionCount> VrControllerActions(const XrHand& left, const XrHand& right);

/// The right stick turns in 30 degree steps: one per push past 0.7, armed again below 0.3.
struct SnapTurn {
  bool armed = true;
  /// The turn in degrees for this frame's stick x.
  float Update(float x);
};

/// A one-euro filter on the right controller's pointing direction: steady when the hand is
/// still, quick when it moves.
struct AimSmoothing {
  glm::quat smoothed{1.0f, 0.0f, 0.0f, 0.0f};
  glm::quat previous{1.0f, 0.0f, 0.0f, 0.0f};
  float speed = 0.0f;  // rad/s
  bool valid = false;

  /// One sample `dt` seconds after the last (clamped to 0.0001..0.1).
  void Update(const XrPose& aim, float dt);
};

/// The aim dot's uniform scale at `distance` metres from the eye: a constant apparent size.
float AimDotScale(float distance);

}  // namespace qv

namespace qv {

/// The floating menu panel, 1.2 m wide (1280 x 720 pixels), placed in the play space in front
/// of the head.
inline constexpr float kVrPanelWidth = 1.2f;     // m
inline constexpr float kVrPanelHeight = 0.675f;  // m

/// Where the panel goes: 1.4 m ahead of the head along its level forward, 0.15 m below the
/// eyes, facing the head. `previous` is kept unless it was not drawn last frame or has drifted
/// out of view (more than 50 degrees aside, 0.35 m off the height, nearer than 0.8 m or further
/// than 2.2 m). Returns whether it was placed anew.
bool PlaceVrPanel(XrPose& panel, bool& placed, bool drawnLastFrame, const XrPose& head);

/// Where a controller's aim ray meets the panel, in the panel's pixels (0..1280, 0..720);
/// nothing when it misses, runs nearly parallel or points away.
std::optional<glm::vec2> VrPanelPointer(const XrPose& panel, const XrPose& aim);

}  // namespace qv
