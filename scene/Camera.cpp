/*
 * Turns yaw and pitch into direction vectors, and those with the lens fields into view and
 * projection matrices. Up is the cross product of Right and Forward, and View passes Forward and
 * Up to the look-at. With the override set, these take their results from the override fields,
 * while the two size queries read only the projection fields.
 */
#include "scene/Camera.h"

#include <cmath>

#include <glm/geometric.hpp>
#include <glm/gtc/matrix_transform.hpp>

namespace qv {
namespace {

constexpr float kDegreesToRadians = 0.017453292f;

}  // namespace

glm::vec3 Camera::Forward() const {
  if (override) return overrideForward;
  const float y = yaw * kDegreesToRadians;
  const float p = pitch * kDegreesToRadians;
  return glm::normalize(glm::vec3(std::cos(y) * std::cos(p), std::sin(p), std::sin(y) * std::cos(p)));
}

glm::vec3 Camera::Right() const {
  if (override) return glm::normalize(glm::cross(overrideForward, overrideUp));
  const float y = yaw * kDegreesToRadians;
  // Built from yaw alone, so it stays defined when looking straight up or down; yaw -90 gives
  // (1,0,0).
  return glm::vec3(-std::sin(y), 0.0f, std::cos(y));
}

glm::vec3 Camera::Up() const {
  if (override) return overrideUp;
  return glm::cross(Right(), Forward());
}

glm::mat4 Camera::View() const {
  if (override) return overrideView;
  return glm::lookAtRH(position, position + Forward(), Up());
}

glm::mat4 Camera::Projection(float aspect) const {
  if (override) return overrideProjection;
  if (orthographic) {
    const float h = orthoSize * 0.5f;
    const float w = h * aspect;
    return glm::orthoRH_NO(-w, w, -h, h, nearPlane, farPlane);
  }
  return glm::perspectiveRH_NO(fov * kDegreesToRadians, aspect, nearPlane, farPlane);
}

glm::vec2 Camera::HalfExtents(float distance, float aspect) const {
  const float h = orthographic ? orthoSize * 0.5f : std::tan(fov * kDegreesToRadians * 0.5f) * distance;
  return glm::vec2(h * aspect, h);
}

float Camera::ViewHeight(float distance) const {
  return orthographic ? orthoSize : 2.0f * distance * std::tan(fov * kDegreesToRadians * 0.5f);
}

}  // namespace qv
