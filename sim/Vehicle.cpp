/*
 * Orders a vehicle's wheels, links pairs of them to the engine, and sets the largest impulses each
 * tyre may pass to the ground.
 */
#include "sim/Vehicle.h"

#include <algorithm>
#include <cmath>

namespace qv {

void SortWheels(std::vector<WheelRecord>& wheels) {
  std::sort(wheels.begin(), wheels.end(), [](const WheelRecord& a, const WheelRecord& b) {
    if (std::fabs(a.position.z - b.position.z) > kSameAxleDistance) return a.position.z < b.position.z;
    return a.position.x < b.position.x;
  });
}

void AddDifferential(VehicleConstraintSettings& settings, const std::vector<int>& wheels, float engineTorqueShare) {
  if (wheels.size() < 2) return;
  VehicleDifferential differential;
  differential.leftWheel = wheels.front();
  differential.rightWheel = wheels.back();
  differential.differentialRatio = kDifferentialRatio;
  differential.leftRightSplit = 0.5f;
  differential.limitedSlipRatio = kLimitedSlipRatio;
  differential.engineTorqueRatio = engineTorqueShare;
  settings.differentials.push_back(differential);
}

void VehicleTireImpulse::operator()(int wheel, float& longitudinalImpulse, float& lateralImpulse,
                                    float suspensionImpulse, float longitudinalFriction, float lateralFriction,
                                    float /*longitudinalSlip*/, float /*lateralSlip*/, float /*deltaTime*/) const {
  const float g = grip;
  const float load = suspensionImpulse;
  // Both outputs are overwritten, so the values the caller passed in have no effect.
  longitudinalImpulse = g * 10.0f * longitudinalFriction * load;
  lateralImpulse = lateralFriction * g * load;
  if (!rearWheels.count(wheel)) return;
  lateralImpulse *= 1.2f;
  // Without a shared value the hand brake counts as released.
  float h = handBrake ? *handBrake : 0.0f;
  if (h > 0.0f) {
    h = std::min(h, 1.0f);
    // Blends from rolling grip to a locked slide. At h = 1 the longitudinal factor drops from 10
    // to 0.8 and the sideways one from 1.2 to 0.36; at h = 0.5 they are 5.4 and 0.78.
    longitudinalImpulse = g * 0.8f * longitudinalFriction * load * h + (1.0f - h) * longitudinalImpulse;
    lateralImpulse *= 1.0f - 0.7f * h;
  }
}

}  // namespace qv
