/*
 * Converts tracked poses, stick values and frame times into view, input and menu placement values.
 * The small structs keep their state between calls and expect one call per frame or sample, while
 * the free functions depend only on their arguments. Poses stay in play space here; the caller
 * turns them into the world with VrYawRotation.
 */
#include "app/VrControls.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <glm/gtc/constants.hpp>

namespace qv {
namespace {

constexpr float kMeasureMinHeight = 0.5f;  // m: below it the headset is not on a head yet
constexpr double kMeasureDelay = 1.0;      // s
constexpr float kFollowHigher = 0.02f;     // m
constexpr float kLogAgain = 0.1f;          // m
constexpr float kLateFactor = 1.2f;
constexpr float kStatsPeriod = 10.0f;  // s
constexpr float kSnapDegrees = 30.0f;
constexpr float kSnapPush = 0.7f;
constexpr float kSnapRelease = 0.3f;

std::string EyeHeightLine(float smoothed, float standing, const char* suffix) {
  char line[160];
  std::snprintf(line, sizeof(line), "VR: eyes at %.2f m in the room, %.2f m in the game%s",
                static_cast<double>(smoothed), static_cast<double>(standing), suffix);
  return line;
}

}  // namespace

// Yaw -90 gives no turn at all; yaw 0 gives -90 degrees about +Y, which carries -Z to +X.
glm::quat VrYawRotation(float yawDegrees) {
  return glm::angleAxis(glm::radians(-(yawDegrees + 90.0f)), glm::vec3(0.0f, 1.0f, 0.0f));
}

std::optional<std::string> EyeHeightCalibration::Update(float tracked, double now, float standing) {
  // The cap of 0.1 s keeps a pause between samples from pulling the average to the new height in
  // one go.
  const float step = static_cast<float>(std::clamp(now - last, 0.0, 0.1));
  last = now;
  if (start < 0.0) {
    start = now;
    smoothed = tracked;
  }
  // Moves by the elapsed seconds' share of the gap, a time constant of about one second, so a
  // brief bob of the head hardly counts.
  smoothed += (tracked - smoothed) * std::min(step, 1.0f);
  if (now - start <= kMeasureDelay || smoothed <= kMeasureMinHeight) return std::nullopt;
  if (!done) {
    // With 1.70 m standing and 1.60 m measured the offset is 0.10 m. It stays when the head sinks,
    // so a real crouch lowers the view.
    offset = standing - smoothed;
    measured = logged = smoothed;
    done = true;
    return EyeHeightLine(smoothed, standing, "");
  }
  // Rises are followed in steps of more than 2 cm, but logged only once they exceed 10 cm since
  // the last line.
  if (smoothed <= measured + kFollowHigher) return std::nullopt;
  offset = standing - smoothed;
  measured = smoothed;
  if (smoothed <= logged + kLogAgain) return std::nullopt;
  logged = smoothed;
  return EyeHeightLine(smoothed, standing, " (the player stood up)");
}

std::optional<std::string> VrFrameStats::Add(float dt, float period) {
  // Without a usable period (zero, negative or NaN) the frame is not counted, which also protects
  // the division in the log line.
  if (!(period > 0.0f)) return std::nullopt;
  ++frames;
  sum += dt;
  worst = std::max(worst, dt);
  // At 90 Hz the period is 11.1 ms, so a frame is late above 13.3 ms.
  if (dt > kLateFactor * period) ++late;
  if (sum < kStatsPeriod) return std::nullopt;
  char line[256];
  // The advice is added when more than a tenth of the frames were late: 91 of 900, but not 90.
  std::snprintf(
      line, sizeof(line),
      "VR: %.1f ms a frame on average (the headset wants %.1f at %.0f Hz), worst %.1f; %d of %d frames late%s",
      1000.0 * sum / frames, 1000.0 * period, 1.0 / period, 1000.0 * worst, late, frames,
      frames < 10 * late ? ": try --vr-graphics light, a lower --vr-scale or the Low preset" : "");
  *this = {};
  return line;
}

// The window must be at least one pixel wide and high, since both sizes serve as divisors.
// Example: a 2000 x 2000 eye and a 1920 x 1080 window give k = 1125, so the full width is kept and
// rows 437 to 1562 are used.
glm::ivec4 CentreCrop(glm::ivec2 eye, glm::ivec2 window) {
  const int64_t i = eye.x, j = eye.y, g = window.x, h = window.y;
  int64_t width = i, height = j;
  const int64_t k = h * i / g;  // the eye height that has the window's shape at full eye width
  if (j < k) {
    width = g * j / h;
  } else {
    height = k;
  }
  const int x0 = static_cast<int>((i - width) / 2), y0 = static_cast<int>((j - height) / 2);
  return {x0, y0, x0 + static_cast<int>(width), y0 + static_cast<int>(height)};
}

std::array<bool, kInputActionCount> VrControllerActions(const XrHand& left, const XrHand& right) {
  // Starts all false, so an action not set below reads as not held.
  std::array<bool, kInputActionCount> held{};
  auto set = [&held](InputAction action, bool on) { held[static_cast<int>(action)] = on; };
  set(InputAction::Jump, right.primary);
  set(InputAction::Sprint, left.stickClick);
  set(InputAction::Use, right.squeeze > 0.6f);
  set(InputAction::Grab, right.trigger > 0.5f);
  set(InputAction::Throw, left.trigger > 0.5f);
  set(InputAction::Respawn, left.squeeze > 0.6f);
  set(InputAction::Pause, left.secondary);
  set(InputAction::Crouch, right.secondary);
  set(InputAction::Holster, left.primary);
  set(InputAction::SwitchWeapon, right.stickClick);
  return held;
}

float SnapTurn::Update(float x) {
  float turn = 0.0f;
  if (std::fabs(x) > kSnapPush && armed) {
    turn = x > 0.0f ? kSnapDegrees : -kSnapDegrees;
    armed = false;
  }
  // Between 0.3 and 0.7 nothing changes, so a stick trembling near the push threshold cannot turn
  // twice.
  if (std::fabs(x) < kSnapRelease) armed = true;
  return turn;
}

void AimSmoothing::Update(const XrPose& aim, float dt) {
  dt = std::clamp(dt, 0.0001f, 0.1f);
  // Forgetting the state makes the next valid sample start afresh instead of sweeping over from
  // the old direction.
  if (!aim.valid) {
    valid = false;
    return;
  }
  const glm::quat sample = aim.orientation;
  if (!valid) {
    smoothed = previous = sample;
    speed = 0.0f;
    valid = true;
    return;
  }
  // The dot product gives the cosine of half the angle, hence the factor 2 below; its absolute
  // value is taken because q and -q are the same rotation.
  const float angle = std::acos(std::clamp(std::fabs(glm::dot(sample, previous)), 0.0f, 1.0f));
  previous = sample;
  const float twoPi = glm::two_pi<float>();
  // The speed itself passes through a 1 Hz low-pass, so one noisy sample does not open the filter.
  speed += (2.0f * angle / dt - speed) * (1.0f / (1.0f + 1.0f / (twoPi * 1.0f * dt)));
  // At 90 samples a second a still hand gets a cutoff of 1.2 Hz and alpha of about 0.08; at 3
  // rad/s it is 7.2 Hz and about 0.33.
  const float cutoff = 1.2f + 2.0f * speed;
  const float alpha = 1.0f / (1.0f + 1.0f / (twoPi * cutoff * dt));
  // Flips the sign where needed so that the blend takes the shorter way round.
  glm::quat target = glm::dot(smoothed, sample) < 0.0f ? -sample : sample;
  const float cosine = glm::dot(smoothed, target);
  glm::quat blended;
  // For nearly equal rotations a linear blend is enough; the normalising below restores unit
  // length.
  if (cosine > 0.9999999f) {
    blended = smoothed * (1.0f - alpha) + target * alpha;
  } else {
    blended = glm::slerp(smoothed, target, alpha);
  }
  const float length = glm::length(blended);
  smoothed = length > 0.0f && std::isfinite(length) ? blended / length : glm::quat(1.0f, 0.0f, 0.0f, 0.0f);
}

// Closer than 0.3 m the scale stays at 0.0012; at 2 m it is 0.008.
float AimDotScale(float distance) { return std::max(0.3f, distance) * 0.004f; }

}  // namespace qv

namespace qv {

bool PlaceVrPanel(XrPose& panel, bool& placed, bool drawnLastFrame, const XrPose& head) {
  if (!head.valid) return false;
  glm::vec3 forward = head.orientation * glm::vec3(0.0f, 0.0f, -1.0f);
  forward.y = 0.0f;
  // Looking straight up or down leaves no level direction, so -Z of the play space is used.
  forward = glm::length(forward) > 0.001f ? glm::normalize(forward) : glm::vec3(0.0f, 0.0f, -1.0f);
  const glm::vec3 toPanel = panel.position - head.position;
  glm::vec3 level(toPanel.x, 0.0f, toPanel.z);
  const float distance = glm::length(toPanel);
  // A panel straight above or below the head counts as aside, which also avoids normalising a zero
  // vector.
  const bool aside =
      glm::length(level) <= 0.001f || glm::dot(glm::normalize(level), forward) < std::cos(glm::radians(50.0f));
  const bool offHeight = std::fabs(panel.position.y - (head.position.y - 0.15f)) > 0.35f;
  if (placed && drawnLastFrame && !aside && !offHeight && distance >= 0.8f && distance <= 2.2f) return false;
  panel.position = head.position + 1.4f * forward;
  panel.position.y = head.position.y - 0.15f;
  // The panel's +Z (its front) faces back toward the head.
  panel.orientation = glm::angleAxis(std::atan2(-forward.x, -forward.z), glm::vec3(0.0f, 1.0f, 0.0f));
  panel.valid = true;
  placed = true;
  return true;
}

std::optional<glm::vec2> VrPanelPointer(const XrPose& panel, const XrPose& aim) {
  if (!aim.valid) return std::nullopt;
  const glm::vec3 direction = aim.orientation * glm::vec3(0.0f, 0.0f, -1.0f);
  const glm::vec3 normal = panel.orientation * glm::vec3(0.0f, 0.0f, 1.0f);
  const float cosine = glm::dot(direction, normal);
  if (std::fabs(cosine) < 0.0001f) return std::nullopt;
  const float t = glm::dot(panel.position - aim.position, normal) / cosine;
  // A negative t puts the plane behind the controller.
  if (!(t >= 0.0f)) return std::nullopt;
  const glm::vec3 local = glm::inverse(panel.orientation) * (aim.position + t * direction - panel.position);
  const float u = local.x / kVrPanelWidth + 0.5f;
  // Pixel rows grow downward while local y grows upward. A hit 0.3 m right of and 0.1 m above the
  // centre gives u = 0.75 and v = 0.352, about pixel (960, 253).
  const float v = 0.5f - local.y / kVrPanelHeight;
  if (u < 0.0f || u > 1.0f || v < 0.0f || v > 1.0f) return std::nullopt;
  return glm::vec2(u * Xr::kPanelWidth, v * Xr::kPanelHeight);
}

}  // namespace qv
