/*
 * Turns contact events into two queues: bodies entering or leaving sensors, and hard hits between
 * solid bodies. Both callbacks share the overlap counts, so a removal balances an earlier
 * addition. The mutex guards the counts and both queues.
 */
#include "sim/SensorListener.h"

#include <glm/geometric.hpp>

#include <algorithm>
#include <cmath>

namespace qv {
namespace {

glm::vec3 PointVelocity(const ContactBody& body, const glm::vec3& point) {
  if (body.motion == MotionType::kStatic) return glm::vec3(0.0f);
  return body.linearVelocity + glm::cross(body.angularVelocity, point - body.centreOfMass);
}

float MassOf(const ContactBody& body) {
  return body.motion == MotionType::kDynamic && body.inverseMass > 0.0f ? 1.0f / body.inverseMass : kImmovableMass;
}

}  // namespace

// The lighter body dominates the reduced mass: 80 kg hitting a static floor at 2 m/s gives about
// 160 kg m/s.
float ImpactOf(const ContactBody& a, const ContactBody& b, const glm::vec3& point, const glm::vec3& normal) {
  const float speed = std::fabs(glm::dot(PointVelocity(a, point) - PointVelocity(b, point), normal));
  const float ma = MassOf(a);
  const float mb = MassOf(b);
  const float reduced = std::min(ma, mb) >= kImmovableMass ? 0.0f : ma * mb / (ma + mb);
  return speed * reduced;
}

void SensorListener::OnContactAdded(const ContactBody& body1, const ContactBody& body2,
                                    const ContactManifold& manifold) {
  if (body1.sensor || body2.sensor) {
    const ContactBody& sensor = body1.sensor ? body1 : body2;
    const ContactBody& other = body1.sensor ? body2 : body1;
    if (other.id == ignoredBody || other.sensor) return;
    std::lock_guard lock(mutex);
    // Two bodies can touch through several contacts: three additions queue one entry, and only the
    // third removal queues the exit.
    if (overlaps[OverlapKey(sensor.id, other.id)]++ == 0) sensorQueue.push_back({sensor.id, other.id, true});
    return;
  }
  if (manifold.pointCount <= 0) return;
  const float impact = ImpactOf(body1, body2, manifold.point, manifold.normal);
  // The negated test also drops a NaN impact.
  if (!(impact >= kImpactThreshold)) return;
  std::lock_guard lock(mutex);
  impactQueue.push_back({body1.id, body2.id, manifold.point, impact});
}

void SensorListener::OnContactRemoved(BodyId body1, BodyId body2) {
  std::lock_guard lock(mutex);
  // A removal does not say which body is the sensor, so both key orders are tried; solid pairs
  // match neither.
  for (const uint64_t key : {OverlapKey(body1, body2), OverlapKey(body2, body1)}) {
    const auto it = overlaps.find(key);
    if (it == overlaps.end()) continue;
    if (--it->second == 0) {
      overlaps.erase(it);
      sensorQueue.push_back({static_cast<BodyId>(key >> 32), static_cast<BodyId>(key & 0xFFFFFFFFu), false});
    }
  }
}

}  // namespace qv
