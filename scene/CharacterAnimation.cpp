// Locomotion clips: characters pick idle, walk, run or jump from how they move.
#include <algorithm>
#include <cmath>

#include "scene/Scene.h"

namespace qv {

namespace {

/// Apparent speeds above this (m/s) are teleports, not movement.
constexpr float kTeleportSpeed = 50.0f;
/// Below this horizontal speed (m/s) a character stands.
constexpr float kMoveSpeed = 0.3f;
/// Vertical speed (m/s) above which a character counts as in the air, and the time (s) in the
/// air after which it plays its jump clip.
constexpr float kAirSpeed = 1.5f;
constexpr float kJumpAfter = 0.12f;
constexpr float kLocomotionFade = 0.25f;

bool IsFinite(const glm::vec3& v) { return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z); }

bool IsLocomotionClip(const CharacterAnimation& a, const std::string& name) {
  return name == a.idleClip || name == a.walkClip || name == a.runClip || name == a.jumpClip;
}

}  // namespace

void Scene::UpdateCharacterAnimations(float dt) {
  if (!(dt > 0.0f) || !std::isfinite(dt)) return;
  for (Entity entity : registry.View<CharacterAnimation, WorldTransform>()) {
    CharacterAnimation& a = registry.Get<CharacterAnimation>(entity);
    const glm::vec3 position = registry.Get<WorldTransform>(entity).Position();
    // A position that is not finite counts as a teleport, and is not kept: the smoothed speed
    // must never become NaN, which it could not leave again.
    if (!IsFinite(position)) continue;
    const glm::vec3 velocity = a.hasLastPosition ? (position - a.lastPosition) / dt : glm::vec3(0.0f);
    a.lastPosition = position;
    a.hasLastPosition = true;
    if (!(glm::length(velocity) <= kTeleportSpeed)) continue;

    const float horizontal = std::sqrt(velocity.x * velocity.x + velocity.z * velocity.z);
    a.smoothedSpeed += (horizontal - a.smoothedSpeed) * std::min(8.0f * dt, 1.0f);
    a.airTime = std::abs(velocity.y) > kAirSpeed ? a.airTime + dt : 0.0f;
    if (!a.automatic) continue;

    // A one-shot of another name plays undisturbed; locomotion starts afresh after it.
    const bool oneShot = std::any_of(playbacks.begin(), playbacks.end(), [&](const AnimationPlayback& p) {
      const AnimationClip& clip = clips[p.clip];
      return !p.loop && p.targetWeight > 0.0f && clip.duration > p.time && !IsLocomotionClip(a, clip.name) &&
             ClipTargets(clip, entity);
    });
    if (oneShot) {
      a.currentClip.clear();
      continue;
    }

    std::string name = a.idleClip;
    float rate = 1.0f;
    if (a.airTime > kJumpAfter && !a.jumpClip.empty()) {
      name = a.jumpClip;
    } else if (a.smoothedSpeed >= kMoveSpeed) {
      const bool run =
          !a.runClip.empty() && (a.walkClip.empty() || a.smoothedSpeed > (a.walkSpeed + a.runSpeed) * 0.5f);
      name = run ? a.runClip : a.walkClip;
      const float reference = run ? a.runSpeed : a.walkSpeed;
      rate = std::clamp(a.smoothedSpeed / std::max(0.1f, reference), 0.5f, 2.0f);
    }
    if (name.empty()) name = a.idleClip.empty() ? a.walkClip : a.idleClip;
    if (name.empty()) continue;

    if (name != a.currentClip) {
      AnimationPlayParams params;
      params.speed = rate;
      params.fadeTime = kLocomotionFade;
      if (PlayAnimation(name, params, entity)) a.currentClip = name;
    } else {
      for (AnimationPlayback& playback : playbacks) {
        const AnimationClip& clip = clips[playback.clip];
        if (clip.name == name && ClipTargets(clip, entity)) playback.speed = rate;
      }
    }
  }
}

}  // namespace qv
