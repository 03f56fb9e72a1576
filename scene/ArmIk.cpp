// Arm IK: a two-bone solver and the arm reach built on it, applied over the animated pose.
#include <cmath>
#include <limits>

#include "scene/Scene.h"

namespace qv {

namespace {

constexpr float kNearlyOne = 1.0f - std::numeric_limits<float>::epsilon();  // 0.99999988
const glm::quat kIdentity(1.0f, 0.0f, 0.0f, 0.0f);

bool IsFinite(const glm::vec3& v) { return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z); }

/// The shortest rotation turning unit vector `from` onto unit vector `to`.
glm::quat RotationBetween(const glm::vec3& from, const glm::vec3& to) {
  // The half-angle form below divides by a length that falls to zero for opposite vectors, so the
  // two extremes are handled first.
  const float cosine = glm::dot(from, to);
  if (cosine >= kNearlyOne) return kIdentity;
  if (cosine < -kNearlyOne) {
    // Opposite: a half turn about any axis across `from`.
    glm::vec3 axis = glm::cross(glm::vec3(0.0f, 0.0f, 1.0f), from);
    // A `from` lying along z makes the first cross product vanish; (0,0,1) falls through to x and
    // gives the axis (0,-1,0).
    if (glm::dot(axis, axis) < 0.00000011920929f) axis = glm::cross(glm::vec3(1.0f, 0.0f, 0.0f), from);
    axis = glm::normalize(axis);
    return glm::quat(0.0f, axis.x, axis.y, axis.z);
  }
  // s is twice the cosine of the half angle, so the result is already of unit length: at 90
  // degrees s is 1.414, and w and the length of v are both 0.707.
  const float s = std::sqrt(2.0f * (1.0f + cosine));
  const glm::vec3 v = glm::cross(from, to) / s;
  return glm::quat(s * 0.5f, v.x, v.y, v.z);
}

/// Spherical interpolation along the shorter arc; a plain blend when the two nearly agree.
glm::quat Slerp(const glm::quat& a, glm::quat b, float t) {
  float cosine = glm::dot(a, b);
  if (cosine < 0.0f) {
    // q and -q are the same rotation; flipping the sign picks the shorter arc.
    b = -b;
    cosine = -cosine;
  }
  if (cosine > kNearlyOne) return (1.0f - t) * a + t * b;
  const float angle = std::acos(cosine);
  return (std::sin((1.0f - t) * angle) * a + std::sin(t * angle) * b) / std::sin(angle);
}

/// Normalised; the identity for a quaternion of length 0.
glm::quat NormalizeOrIdentity(const glm::quat& q) {
  const float length = glm::length(q);
  return length > 0.0f ? q / length : kIdentity;
}

}  // namespace

// Reads the stored world matrix, so a local rotation just written shows here only after
// UpdateWorldTransforms.
glm::quat Scene::WorldRotation(Entity e) const {
  const WorldTransform* world = registry.TryGet<WorldTransform>(e);
  return world ? RotationFromMatrix(world->matrix) : kIdentity;
}

// Places the middle joint by the law of cosines, then swings each bone from its present direction
// to the new one. Only the local rotations of `upper` and `middle` are written, and the caller
// must refresh the world transforms. Unusable input leaves the pose as it was.
void Scene::SolveTwoBoneIk(Entity upper, Entity middle, Entity end, const glm::vec3& goal, const glm::vec3& pole) {
  if (!IsFinite(goal) || !IsFinite(pole)) return;
  const WorldTransform* upperWorld = registry.TryGet<WorldTransform>(upper);
  const WorldTransform* middleWorld = registry.TryGet<WorldTransform>(middle);
  const WorldTransform* endWorld = registry.TryGet<WorldTransform>(end);
  if (!upperWorld || !middleWorld || !endWorld || !registry.AllOf<Transform>(upper) ||
      !registry.AllOf<Transform>(middle)) {
    return;
  }
  const glm::vec3 s = upperWorld->Position();
  const glm::vec3 e = middleWorld->Position();
  const glm::vec3 h = endWorld->Position();
  const float l1 = glm::length(e - s);
  const float l2 = glm::length(h - e);
  if (l1 < 0.0001f || l2 < 0.0001f) return;

  const float d0 = glm::length(goal - s);
  // The goal is never nearer than the folded chain allows.
  const float reach = std::max(std::abs(l1 - l2) + 0.001f, d0);
  // A goal on top of the upper joint has no direction, so the upper bone's present one stands in.
  const glm::vec3 dir = d0 > 0.00001f ? (goal - s) / d0 : (e - s) / l1;
  glm::vec3 p = pole - s;
  // Only the part of the pole across the reach line counts; a pole on that line defines no bend
  // plane, and the solve is dropped.
  p -= glm::dot(p, dir) * dir;
  const float poleLength = glm::length(p);
  if (poleLength < 0.0001f) return;
  const glm::vec3 poleDir = p / poleLength;

  // Never quite straight, so the elbow keeps the side the pole gives it.
  const float j = std::min((l1 + l2) * 0.999f, reach);
  // Cosine of the angle between the reach line and the upper bone. With both bones 0.3 and j 0.5
  // it is 0.833, putting the joint 0.25 along the line and 0.166 towards the pole. The clamp keeps
  // rounding from making the square root NaN.
  const float c = std::clamp((j * j + l1 * l1 - l2 * l2) / (2.0f * l1 * j), -1.0f, 1.0f);
  const float sine = std::sqrt(1.0f - c * c);
  const glm::vec3 m = s + dir * c * l1 + poleDir * sine * l1;

  const glm::quat q1 = RotationBetween((e - s) / l1, glm::normalize(m - s));
  const glm::quat upperRotation = q1 * WorldRotation(upper);
  // The upper bone's swing carries the lower bone along, so q2 is measured from the direction
  // after q1.
  const glm::vec3 oldLower = glm::normalize(q1 * (h - e));
  const glm::vec3 newLower = glm::normalize(s + dir * j - m);
  const glm::quat q2 = RotationBetween(oldLower, newLower);
  const glm::quat middleRotation = (q2 * q1) * WorldRotation(middle);

  const Parent* parent = registry.TryGet<Parent>(upper);
  const glm::quat parentRotation = parent ? WorldRotation(parent->entity) : kIdentity;
  registry.Get<Transform>(upper).rotation = NormalizeOrIdentity(glm::inverse(parentRotation) * upperRotation);
  // Divides by the new upper rotation, not the stored one, which takes `middle` to be a direct
  // child of `upper`.
  registry.Get<Transform>(middle).rotation = NormalizeOrIdentity(glm::inverse(upperRotation) * middleRotation);
}

// Stretches the arm towards the target, turns the hand to aim `aimChild`, then blends with the
// incoming pose by `weight`.
void Scene::ReachWithArm(Entity shoulder, Entity elbow, Entity hand, Entity aimChild, const glm::vec3& target,
                         const glm::vec3& side, float weight) {
  // Written as a negation so that NaN is refused too; weights above 1 act as 1.
  if (!(weight > 0.0f) || !std::isfinite(weight) || !IsFinite(target) || !IsFinite(side)) return;
  for (Entity joint : {shoulder, elbow, hand}) {
    if (!registry.Valid(joint) || !registry.AllOf<Transform, WorldTransform>(joint)) return;
  }
  const glm::vec3 s = registry.Get<WorldTransform>(shoulder).Position();
  const glm::vec3 d = target - s;
  const float distance = glm::length(d);
  if (distance < 0.0001f) return;
  const glm::vec3 n = d / distance;

  // Kept before the solver overwrites them, as the blend at the end starts from these.
  const glm::quat before[3] = {registry.Get<Transform>(shoulder).rotation, registry.Get<Transform>(elbow).rotation,
                               registry.Get<Transform>(hand).rotation};
  const glm::vec3 e = registry.Get<WorldTransform>(elbow).Position();
  const glm::vec3 h = registry.Get<WorldTransform>(hand).Position();
  const float l1 = glm::length(e - s);
  const float l2 = glm::length(h - e);
  // The elbow bends to the side and below the shoulder.
  const glm::vec3 pole = s + 0.3f * side - glm::vec3(0.0f, 0.5f, 0.0f);
  // The target gives only the direction: the hand goes to 96% of the arm's length however far the
  // target is, leaving some bend in the elbow.
  const glm::vec3 goal = s + n * (l1 + l2) * 0.96f;
  SolveTwoBoneIk(shoulder, elbow, hand, goal, pole);
  // The aiming below reads world rotations of the solved arm, which would otherwise be stale.
  UpdateWorldTransforms();

  if (!IsNull(aimChild) && registry.Valid(aimChild)) {
    const glm::quat b = WorldRotation(aimChild);
    const glm::vec3 a = glm::normalize(b * glm::vec3(1.0f, 0.0f, 0.0f));
    // Swings the child's x axis onto the aim direction.
    glm::quat q = RotationBetween(a, n);
    // Roll about the aim line so that the child's y axis comes as near world up as it can.
    glm::vec3 u = q * (b * glm::vec3(0.0f, 1.0f, 0.0f));
    u -= glm::dot(u, n) * n;
    const glm::vec3 w = glm::vec3(0.0f, 1.0f, 0.0f) - n.y * n;
    // Aiming straight up or down leaves world up no part across the aim line, so the roll is
    // skipped.
    if (glm::length(u) > 0.0001f && glm::length(w) > 0.0001f) {
      const glm::vec3 uHat = glm::normalize(u);
      const glm::vec3 wHat = glm::normalize(w);
      // Signed roll angle about n, halved for the quaternion.
      const float half = std::atan2(glm::dot(glm::cross(uHat, wHat), n), glm::dot(uHat, wHat)) * 0.5f;
      const glm::vec3 axis = n * std::sin(half);
      q = glm::quat(std::cos(half), axis.x, axis.y, axis.z) * q;
    }
    const glm::quat handWorld = q * WorldRotation(hand);
    // The hand's local rotation is taken relative to the elbow, its parent.
    registry.Get<Transform>(hand).rotation = NormalizeOrIdentity(glm::inverse(WorldRotation(elbow)) * handWorld);
  }

  if (weight < 1.0f) {
    const Entity joints[3] = {shoulder, elbow, hand};
    for (int i = 0; i < 3; ++i) {
      glm::quat& rotation = registry.Get<Transform>(joints[i]).rotation;
      // The joint holds the full solution here; a weight of 0.25 moves it a quarter of the way
      // from the saved pose.
      rotation = Slerp(before[i], rotation, weight);
    }
  }
  UpdateWorldTransforms();
}

}  // namespace qv
