#pragma once
// The view both renderers draw from: a position with yaw and pitch in degrees, a vertical field of
// view, clip planes, an orthographic mode, and an override that a VR eye uses to replace the
// computed vectors and matrices. Y-up and right-handed: yaw 0 looks along +X, yaw -90 along -Z.
// Projections use clip depth -1..1 (OpenGL). Copied freely by value.
#include <glm/mat4x4.hpp>
#include <glm/vec2.hpp>
#include <glm/vec3.hpp>

namespace qv {

struct Camera {
  glm::vec3 position{0.0f, 1.7f, 5.0f};
  float yaw = -90.0f;       // degrees
  float pitch = 0.0f;       // degrees
  float fov = 70.0f;        // vertical field of view, degrees
  float nearPlane = 0.05f;  // metres
  float farPlane = 1000.0f;
  bool orthographic = false;
  float orthoSize = 10.0f;  // full view height of the orthographic view, metres
  /// When set, the four fields below replace what yaw, pitch, fov and the planes would give.
  bool override = false;
  glm::mat4 overrideView{1.0f};
  glm::mat4 overrideProjection{1.0f};
  glm::vec3 overrideForward{0.0f, 0.0f, -1.0f};
  glm::vec3 overrideUp{0.0f, 1.0f, 0.0f};

  glm::vec3 Forward() const;
  /// Always horizontal unless overridden.
  glm::vec3 Right() const;
  glm::vec3 Up() const;
  glm::mat4 View() const;
  glm::mat4 Projection(float aspect) const;
  /// Half width and half height of the view at that distance (metres). Ignores the override.
  glm::vec2 HalfExtents(float distance, float aspect) const;
  /// Full height of the view at that distance (metres). Ignores the override.
  float ViewHeight(float distance) const;
};

}  // namespace qv
