/*
 * Buffers timed states in a ring and blends the two around a playback clock that trails the
 * newest. Push sets the clock from the first sample; Sample then advances it, discards samples it
 * has passed and interpolates, so reading also changes the buffer. NetSlerp blends the rotations.
 */
#include "net/NetPlayback.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace qv {

void NetPlayback::Push(const NetSample& sample) {
  // The negated comparison also drops a NaN time once something is held.
  if (count_ > 0 && !(sample.time > At(count_ - 1).time)) return;
  if (count_ == 0) clock_ = sample.time - kDelay;
  if (count_ == Capacity()) {
    if (spilled_.empty()) {
      std::vector<NetSample> larger(kMaxSamples);
      // At still reads the inline ring here, so the samples land unrolled from index 0; moving the
      // block in first would redirect it.
      for (std::size_t i = 0; i < count_; ++i) larger[i] = At(i);
      spilled_ = std::move(larger);
      head_ = 0;
    } else {
      head_ = (head_ + 1) & (kMaxSamples - 1);  // the oldest goes
      --count_;
    }
  }
  ++count_;
  Slot(count_ - 1) = sample;
}

bool NetPlayback::Sample(float dt, NetSample& out) {
  if (count_ == 0) return false;
  double clock = clock_ + dt;
  const double target = At(count_ - 1).time - kDelay;
  if (std::abs(clock - target) > kSnap) {
    clock = target;
  } else {
    // Each call closes a tenth of the gap: 0.1 s behind target adds 0.01 s.
    clock += 0.1 * (target - clock);
  }
  clock_ = clock;
  // Two samples always stay, so the last interval can be held.
  while (count_ > 2 && clock >= At(1).time) {
    head_ = (head_ + 1) & (Capacity() - 1);
    --count_;
  }
  if (count_ == 1) {
    out = At(0);
    return true;
  }
  const NetSample& a = At(0);
  const NetSample& b = At(1);
  if (clock <= a.time) {
    out = a;
    return true;
  }
  const auto t = static_cast<float>(std::clamp((clock - a.time) / std::max(b.time - a.time, 0.0001), 0.0, 1.0));
  // Fields not blended below, such as grounded, stay a's until t reaches 1.
  out = t < 1.0f ? a : b;
  out.position = (1.0f - t) * a.position + t * b.position;
  out.rotation = NetSlerp(a.rotation, b.rotation, t);
  out.speed = (1.0f - t) * a.speed + t * b.speed;
  out.aim = (1.0f - t) * a.aim + t * b.aim;
  out.aimPitch = (1.0f - t) * a.aimPitch + t * b.aimPitch;
  // The short way round through 0/360.
  out.yaw = a.yaw + t * std::remainder(b.yaw - a.yaw, 360.0f);
  out.crouching = t < 0.5f ? a.crouching : b.crouching;
  return true;
}

void NetPlayback::Clear() {
  head_ = 0;
  count_ = 0;
  clock_ = 0.0;
}

glm::quat NetSlerp(const glm::quat& a, glm::quat b, float t) {
  float dot = a.x * b.x + a.y * b.y + a.z * b.z + a.w * b.w;
  if (dot < 0.0f) {
    b = -b;
    dot = -dot;
  }
  // Near 1 the sine divisor approaches 0, and rounding above 1 would make acos NaN.
  if (dot > 1.0f - 0x1p-23f) {
    return glm::quat((1.0f - t) * a.w + t * b.w, (1.0f - t) * a.x + t * b.x, (1.0f - t) * a.y + t * b.y,
                     (1.0f - t) * a.z + t * b.z);
  }
  const float theta = std::acos(dot);
  const float wa = std::sin((1.0f - t) * theta) / std::sin(theta);
  const float wb = std::sin(t * theta) / std::sin(theta);
  return glm::quat(wa * a.w + wb * b.w, wa * a.x + wb * b.x, wa * a.y + wb * b.y, wa * a.z + wb * b.z);
}

}  // namespace qv
