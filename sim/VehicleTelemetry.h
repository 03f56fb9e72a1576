#pragma once
// What a script or the HUD may read of a vehicle while it drives.
#include <cstdint>

namespace qv {

/// A vehicle's state after the latest fixed step; every field is zero when `valid` is false
/// (the entity has no vehicle).
struct VehicleTelemetry {
  bool valid = false;
  /// Body velocity along its forward axis (-Z of the body) (m/s); negative when reversing.
  float speed = 0.0f;
  /// Engine revolutions per minute.
  float rpm = 0.0f;
  /// Negative for reverse, 0 neutral, 1 and up forward.
  int32_t gear = 0;
  /// Wheels whose suspension touches a body that still exists.
  int32_t wheelsOnGround = 0;
  int32_t wheelCount = 0;
};

}  // namespace qv
