#include "scene/Transform.h"

#include <cmath>
#include <limits>

#ifndef GLM_ENABLE_EXPERIMENTAL
#define GLM_ENABLE_EXPERIMENTAL
#endif
#include <glm/gtx/matrix_decompose.hpp>

namespace qv {

namespace {

glm::quat NormalisedOrIdentity(const glm::quat& q) {
  const float length = glm::length(q);
  if (!(length > 0.0f) || !std::isfinite(length)) return glm::quat(1.0f, 0.0f, 0.0f, 0.0f);
  return q / length;
}

}  // namespace

glm::mat4 Transform::Matrix() const {
  const float x = rotation.x, y = rotation.y, z = rotation.z, w = rotation.w;
  const float xx = x * x, yy = y * y, zz = z * z;
  const float xy = x * y, xz = x * z, yz = y * z;
  const float wx = w * x, wy = w * y, wz = w * z;
  glm::mat4 m;
  m[0] = glm::vec4((1.0f - 2.0f * (yy + zz)) * scale.x, 2.0f * (xy + wz) * scale.x, 2.0f * (xz - wy) * scale.x, 0.0f);
  m[1] = glm::vec4(2.0f * (xy - wz) * scale.y, (1.0f - 2.0f * (xx + zz)) * scale.y, 2.0f * (yz + wx) * scale.y, 0.0f);
  m[2] = glm::vec4(2.0f * (xz + wy) * scale.z, 2.0f * (yz - wx) * scale.z, (1.0f - 2.0f * (xx + yy)) * scale.z, 0.0f);
  m[3] = glm::vec4(position, 1.0f);
  return m;
}

bool Transform::Equals(const Transform& a, const Transform& b) {
  // No early exits: the update compares every unchanged entity in full, every frame.
  return (a.position.x == b.position.x) & (a.position.y == b.position.y) & (a.position.z == b.position.z) &
         (a.rotation.x == b.rotation.x) & (a.rotation.y == b.rotation.y) & (a.rotation.z == b.rotation.z) &
         (a.rotation.w == b.rotation.w) & (a.scale.x == b.scale.x) & (a.scale.y == b.scale.y) &
         (a.scale.z == b.scale.z);
}

glm::vec3 ScaleFromMatrix(const glm::mat4& m) {
  return glm::vec3(glm::length(glm::vec3(m[0])), glm::length(glm::vec3(m[1])), glm::length(glm::vec3(m[2])));
}

glm::quat RotationFromMatrix(const glm::mat4& m) {
  glm::mat3 basis(m);
  for (int i = 0; i < 3; ++i) {
    const float length = glm::length(basis[i]);
    if (length > 1e-8f) basis[i] /= length;
  }
  return NormalisedOrIdentity(glm::quat_cast(basis));
}

Transform TransformFromMatrix(const glm::mat4& m) {
  Transform t;
  glm::vec3 skew;
  glm::vec4 perspective;
  if (glm::decompose(m, t.scale, t.rotation, t.position, skew, perspective)) {
    t.rotation = NormalisedOrIdentity(t.rotation);
    return t;
  }
  if (std::fabs(m[3][3]) <= std::numeric_limits<float>::epsilon()) return Transform{};
  // glm gives up on an upper 3x3 whose determinant is below float epsilon: a scale of 0 on one
  // axis, but also any uniform scale under about 0.005. Keeping the start values there would
  // move the object to the origin at full size, so take the parts one by one instead.
  const glm::mat4 normalised = m / m[3][3];
  t.position = glm::vec3(normalised[3]);
  t.scale = ScaleFromMatrix(normalised);
  // A single flattened axis carries no direction: rebuild it from the other two so that the
  // rotation stays exact.
  glm::mat4 basis = normalised;
  int flat = -1, flatCount = 0;
  for (int i = 0; i < 3; ++i) {
    if (!(t.scale[i] > 1e-8f)) {
      flat = i;
      ++flatCount;
    }
  }
  if (flatCount == 1) {
    const glm::vec3 a = glm::normalize(glm::vec3(basis[(flat + 1) % 3]));
    const glm::vec3 b = glm::normalize(glm::vec3(basis[(flat + 2) % 3]));
    basis[flat] = glm::vec4(glm::cross(a, b), 0.0f);
  }
  t.rotation = RotationFromMatrix(basis);
  return t;
}

}  // namespace qv
