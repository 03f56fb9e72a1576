#pragma once
// Conversions between the engine's glm values and Bullet's (single precision, like ours).
#include <LinearMath/btQuaternion.h>
#include <LinearMath/btTransform.h>
#include <LinearMath/btVector3.h>
#include <glm/geometric.hpp>
#include <glm/gtc/quaternion.hpp>
#include <glm/vec3.hpp>

#include <cmath>

#include "sim/Finite.h"

namespace qv {

inline btVector3 ToBt(const glm::vec3& v) { return btVector3(v.x, v.y, v.z); }
inline glm::vec3 ToGlm(const btVector3& v) { return glm::vec3(v.x(), v.y(), v.z()); }
inline btQuaternion ToBt(const glm::quat& q) { return btQuaternion(q.x, q.y, q.z, q.w); }
inline glm::quat ToGlm(const btQuaternion& q) { return glm::quat(q.w(), q.x(), q.y(), q.z()); }

/// `v` shortened to `limit` when it is longer.
inline glm::vec3 ClampLength(const glm::vec3& v, float limit) {
  const float length = glm::length(v);
  return length > limit ? v * (limit / length) : v;
}

}  // namespace qv
