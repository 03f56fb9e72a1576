#pragma once
// Animation clips imported with a level, and the records of the clips playing now. The level
// importer builds the clips; the animation player owns the playbacks.
#include <cstdint>
#include <string>
#include <vector>

#include <glm/vec4.hpp>

#include "scene/Entity.h"

namespace qv {

/// One animated property of one entity.
struct AnimationChannel {
  static constexpr int kTranslation = 0;
  static constexpr int kRotation = 1;
  static constexpr int kScale = 2;
  static constexpr int kMorphWeights = 3;

  Entity target = kNullEntity;
  int path = kTranslation;
  /// STEP interpolation; LINEAR and CUBICSPLINE both play as linear.
  bool step = false;
  /// Key times in seconds, ascending.
  std::vector<float> times;
  /// One per key: translation or scale in x, y, z (w = 1), or the rotation quaternion x, y, z, w.
  std::vector<glm::vec4> values;
  /// Morph weights: values per key, and keys x weightsPerKey values key by key.
  int weightsPerKey = 0;
  std::vector<float> weightValues;
};

struct AnimationClip {
  /// The glTF animation's name, or "Animation" and its index in the file.
  std::string name;
  /// Seconds: the largest last key time of its channels.
  float duration = 0.0f;
  std::vector<AnimationChannel> channels;
  /// The translation channel whose target is nearest the root, -1 when there is none.
  int rootChannel = -1;
};

/// One clip playing now, in the scene's playback list.
struct AnimationPlayback {
  /// Index into the scene's clip list.
  std::int32_t clip = 0;
  /// Playhead, seconds.
  float time = 0.0f;
  float speed = 1.0f;
  bool loop = true;
  /// Current blend weight and the weight it moves toward (1 playing, 0 fading out).
  float weight = 0.0f;
  float targetWeight = 1.0f;
  /// Weight change per second; 0 changes at once.
  float fadeRate = 0.0f;
  bool rootMotion = false;
};

}  // namespace qv
