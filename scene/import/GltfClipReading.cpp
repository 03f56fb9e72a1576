/*
 * Copies glTF animation samplers and skin matrices out of their accessors into plain arrays, so
 * that playback needs no accessor. For each channel the target and path are settled first, then
 * the key times are read and checked, and only then the values, because the number of keys decides
 * how the output is divided. Morph weights go into one flat array, the other paths into one vec4
 * per key. A rejected channel is skipped on its own and the rest of the clip goes on.
 */
#include "scene/import/GltfClipReading.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <optional>

#include "scene/gltf/GltfAccessor.h"

namespace qv {

namespace {

/// Key times the player can search: finite and never falling.
bool KeyTimesUsable(const std::vector<float>& times) {
  for (size_t k = 0; k < times.size(); ++k) {
    // Equal neighbours pass, so 0, 0.5, 0.5, 1 is accepted, and so is an empty list. The finite
    // test is needed because a comparison with NaN is false and would let it through.
    if (!std::isfinite(times[k]) || (k > 0 && times[k] < times[k - 1])) return false;
  }
  return true;
}

std::optional<ChannelPath> PathOf(gltf::AnimationPath path) {
  switch (path) {
    case gltf::AnimationPath::Translation: return ChannelPath::Translation;
    case gltf::AnimationPath::Rotation: return ChannelPath::Rotation;
    case gltf::AnimationPath::Scale: return ChannelPath::Scale;
    case gltf::AnimationPath::Weights: return ChannelPath::MorphWeights;
    case gltf::AnimationPath::Other: break;
  }
  return std::nullopt;
}

// `format` must take the name as %s first, then at most two %zu. Text beyond 511 characters is
// cut.
std::string Format(const char* format, const std::string& name, size_t a = 0, size_t b = 0) {
  char text[512];
  std::snprintf(text, sizeof(text), format, name.c_str(), a, b);
  return text;
}

}  // namespace

AnimationClip ReadAnimationClip(const gltf::Document& doc, size_t index, const std::vector<Entity>& entityByNode,
                                std::vector<std::string>& warnings) {
  const gltf::Animation& animation = doc.animations[index];
  AnimationClip clip;
  clip.name = animation.name.empty() ? "Animation" + std::to_string(index) : animation.name;

  for (const gltf::AnimationChannel& source : animation.channels) {
    const std::optional<ChannelPath> found = PathOf(source.path);
    // The range test has to come before the lookup, since the node index may be negative or past
    // the end of the list.
    const bool hasTarget = source.node >= 0 && static_cast<size_t>(source.node) < entityByNode.size() &&
                           !IsNull(entityByNode[static_cast<size_t>(source.node)]);
    if (source.sampler == gltf::kNone || !hasTarget || !found) continue;
    const ChannelPath path = *found;
    const gltf::AnimationSampler& sampler = animation.samplers[static_cast<size_t>(source.sampler)];
    const bool cubic = sampler.interpolation == gltf::Interpolation::CubicSpline;
    AnimationChannel channel;
    channel.target = entityByNode[static_cast<size_t>(source.node)];
    channel.path = path;
    channel.step = sampler.interpolation == gltf::Interpolation::Step;

    const gltf::AccessorReader input(doc, sampler.input);
    const gltf::AccessorReader output(doc, sampler.output);
    channel.times.resize(input.Count());
    for (size_t k = 0; k < channel.times.size(); ++k) input.ReadFloat(k, &channel.times[k], 1);
    // The player's binary search needs times it can order.
    if (!KeyTimesUsable(channel.times)) {
      warnings.push_back(Format(
          "Animation '%s': a channel's key times are not ascending numbers; the channel is left out", clip.name));
      continue;
    }

    const size_t keys = channel.times.size();
    // Cubic splines keep only the value between the two tangents, and so play as linear.
    const size_t perKey = cubic ? 3 : 1;
    const size_t offset = cubic ? 1 : 0;
    if (path == ChannelPath::MorphWeights) {
      // Whole weights per key: 24 outputs over 4 cubic keys give 24 / 4 / 3 = 2. Rounding down
      // keeps the reads below inside the accessor.
      const size_t weights = keys == 0 ? 0 : output.Count() / keys / perKey;
      channel.weightsPerKey = static_cast<int>(weights);
      channel.weightValues.resize(keys * weights);
      // A cubic key stores all its in-tangents, then all values, then all out-tangents: with 2
      // weights, key 1 has its values at elements 8 and 9.
      for (size_t k = 0; k < keys; ++k)
        for (size_t j = 0; j < weights; ++j)
          output.ReadFloat((perKey * k + offset) * weights + j, &channel.weightValues[k * weights + j], 1);
    } else {
      // A short output cuts the channel to the keys that have a value.
      const size_t count = output.Count();
      // Counts the keys whose value element exists. Cubic values sit at 1, 4, 7, so 8 outputs give
      // (8 - 1 + 2) / 3 = 3 keys. The test against `offset` keeps the unsigned subtraction from
      // wrapping.
      const size_t valued = count > offset ? std::min(keys, (count - offset + perKey - 1) / perKey) : 0;
      if (valued < keys) {
        warnings.push_back(Format("Animation '%s': a channel has values for %zu of its %zu keys; the rest are left out",
                                  clip.name, valued, keys));
        if (valued == 0) continue;
        // Keeps times and values the same length, and the duration below from counting dropped
        // keys.
        channel.times.resize(valued);
      }
      const size_t components = path == ChannelPath::Rotation ? 4 : 3;
      // Translation and scale overwrite only three components, so their w stays 1.
      channel.values.assign(valued, glm::vec4(0.0f, 0.0f, 0.0f, 1.0f));
      for (size_t k = 0; k < valued; ++k) output.ReadFloat(perKey * k + offset, &channel.values[k][0], components);
    }
    // Times never fall, so the last is the largest; a channel without keys has no last one to
    // read.
    if (!channel.times.empty()) clip.duration = std::max(clip.duration, channel.times.back());
    clip.channels.push_back(std::move(channel));
  }
  return clip;
}

std::vector<glm::mat4> ReadInverseBindMatrices(const gltf::Document& doc, const gltf::Skin& skin) {
  std::vector<glm::mat4> matrices(skin.joints.size(), glm::mat4(1.0f));
  if (skin.inverseBindMatrices == gltf::kNone) return matrices;
  // A short accessor leaves the identity for the joints past its end.
  const gltf::AccessorReader reader(doc, skin.inverseBindMatrices);
  // A glm::mat4 is 16 consecutive floats, so one read from its first element fills it.
  for (size_t i = 0; i < std::min(matrices.size(), reader.Count()); ++i) reader.ReadFloat(i, &matrices[i][0][0], 16);
  return matrices;
}

}  // namespace qv
