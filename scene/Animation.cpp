#include "scene/Animation.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <unordered_set>

#include <glm/geometric.hpp>

namespace qv {

namespace {

/// Keys that have a time and a value.
std::size_t KeyCount(const AnimationChannel& channel) { return std::min(channel.times.size(), channel.values.size()); }

/// Between two of at least two keys: the key after `t`, kept inside [1, keys - 1] so that a
/// time the search cannot place (NaN) still reads two keys of the lists.
std::size_t KeyAfterInside(const std::vector<float>& times, std::size_t keys, float t) {
  const auto end = times.begin() + static_cast<std::ptrdiff_t>(keys);
  const std::size_t b = static_cast<std::size_t>(std::upper_bound(times.begin(), end, t) - times.begin());
  return std::clamp<std::size_t>(b, 1, keys - 1);
}

/// Fraction of the way from key a to key a + 1.
float Fraction(const std::vector<float>& times, std::size_t a, float t) {
  return (t - times[a]) / std::max(times[a + 1] - times[a], 0.000001f);
}

/// Spherical interpolation along the shorter arc, as glm's quaternion slerp; not renormalised.
glm::vec4 Slerp(glm::vec4 a, glm::vec4 b, float u) {
  float cosine = glm::dot(a, b);
  if (cosine < 0.0f) {
    b = -b;
    cosine = -cosine;
  }
  if (cosine > 1.0f - std::numeric_limits<float>::epsilon()) return (1.0f - u) * a + u * b;
  const float angle = std::acos(cosine);
  return (std::sin((1.0f - u) * angle) * a + std::sin(u * angle) * b) / std::sin(angle);
}

}  // namespace

std::size_t KeyIndexAfter(const std::vector<float>& times, float t) {
  return static_cast<std::size_t>(std::upper_bound(times.begin(), times.end(), t) - times.begin());
}

glm::vec4 AnimationChannel::Sample(float time) const {
  const std::size_t keys = KeyCount(*this);
  if (keys == 0) return glm::vec4(0.0f);
  if (keys == 1 || time <= times.front()) return values.front();
  if (time >= times[keys - 1]) return values[keys - 1];
  const std::size_t b = KeyAfterInside(times, keys, time);
  const std::size_t a = b - 1;
  if (step) return values[a];
  const float u = Fraction(times, a, time);
  if (path == ChannelPath::Rotation) return Slerp(values[a], values[b], u);
  return (1.0f - u) * values[a] + u * values[b];
}

void AnimationChannel::SampleWeights(float time, std::vector<float>& out) const {
  const std::size_t count = static_cast<std::size_t>(std::max(weightsPerKey, 0));
  out.assign(count, 0.0f);
  // Only keys whose whole set of weights is there.
  const std::size_t keys = count == 0 ? 0 : std::min(times.size(), weightValues.size() / count);
  if (keys == 0) return;
  std::size_t a = 0, b = 0;
  float f = 0.0f;
  if (keys == 1 || time <= times.front()) {
    a = b = 0;
  } else if (time >= times[keys - 1]) {
    a = b = keys - 1;
  } else {
    b = KeyAfterInside(times, keys, time);
    a = b - 1;
    f = step ? 0.0f : Fraction(times, a, time);
  }
  for (std::size_t i = 0; i < count; ++i)
    out[i] = (1.0f - f) * weightValues[count * a + i] + f * weightValues[count * b + i];
}

bool AnimationClip::SharesTargets(const AnimationClip& other) const {
  std::unordered_set<Entity> targets;
  targets.reserve(channels.size());
  for (const AnimationChannel& channel : channels) targets.insert(channel.target);
  for (const AnimationChannel& channel : other.channels) {
    if (targets.count(channel.target)) return true;
  }
  return false;
}

void AnimationAccumulators::Begin() {
  transformCount = 0;
  morphCount = 0;
  if (++stamp == 0) {
    // The stamps wrapped: no old slot may look current.
    std::fill(slotStamp.begin(), slotStamp.end(), 0u);
    stamp = 1;
  }
}

std::uint32_t AnimationAccumulators::Slot(Entity entity, ChannelPath path) {
  const std::size_t slot = static_cast<std::size_t>(EntityIndex(entity)) * 4 + static_cast<std::size_t>(path);
  if (slot >= slotStamp.size()) {
    slotStamp.resize(slot + 1, 0u);
    slotIndex.resize(slot + 1, 0u);
  }
  if (slotStamp[slot] == stamp) return slotIndex[slot];
  slotStamp[slot] = stamp;
  std::uint32_t index;
  if (path == ChannelPath::MorphWeights) {
    index = static_cast<std::uint32_t>(morphCount++);
    if (index == morphs.size()) morphs.emplace_back();
    MorphSum& sum = morphs[index];
    sum.entity = entity;
    sum.weights.clear();
    sum.weight = 0.0f;
  } else {
    index = static_cast<std::uint32_t>(transformCount++);
    if (index == transforms.size()) transforms.emplace_back();
    transforms[index] = TransformSum{entity, path, glm::vec3(0.0f), glm::vec4(0.0f), 0.0f};
  }
  slotIndex[slot] = index;
  return index;
}

}  // namespace qv
