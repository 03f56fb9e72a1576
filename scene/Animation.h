#pragma once
// Animation clips imported with a level, and the records of the clips playing now. The level
// importer builds the clips; the animation player (Scene::PlayAnimation, UpdateAnimations) owns
// the playbacks.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <glm/vec3.hpp>
#include <glm/vec4.hpp>

#include "scene/Entity.h"

namespace qv {

/// The index of the first key time strictly greater than `t` (binary search, upper bound); the
/// number of keys when there is none. The times must ascend.
std::size_t KeyIndexAfter(const std::vector<float>& times, float t);

/// The property a channel animates.
enum class ChannelPath : std::uint8_t { Translation, Rotation, Scale, MorphWeights };

/// One animated property of one entity.
struct AnimationChannel {
  Entity target = kNullEntity;
  ChannelPath path = ChannelPath::Translation;
  /// STEP interpolation; LINEAR and CUBICSPLINE both play as linear.
  bool step = false;
  /// Key times in seconds, ascending.
  std::vector<float> times;
  /// One per key: translation or scale in x, y, z (w = 1), or the rotation quaternion x, y, z, w.
  std::vector<glm::vec4> values;
  /// Morph weights: values per key, and keys x weightsPerKey values key by key.
  int weightsPerKey = 0;
  std::vector<float> weightValues;

  /// The value at `time` (translation, rotation, scale): the first or last key outside the keys, else the key
  /// before (step) or a blend of the two around it; rotations take the shorter arc and are not
  /// renormalised. (0, 0, 0, 0) without keys. Whatever the time (NaN included), only keys
  /// inside the lists are read.
  glm::vec4 Sample(float time) const;
  /// The morph weights at `time` (MorphWeights) into `out`, resized to weightsPerKey; zeros without
  /// keys. Reads only inside the lists, whatever the time.
  void SampleWeights(float time, std::vector<float>& out) const;
};

struct AnimationClip {
  /// The glTF animation's name, or "Animation" and its index in the file.
  std::string name;
  /// Seconds: the largest last key time of its channels.
  float duration = 0.0f;
  std::vector<AnimationChannel> channels;
  /// The translation channel whose target is nearest the root, -1 when there is none.
  int rootChannel = -1;

  /// True when a channel of `other` targets an entity that a channel of this clip targets.
  bool SharesTargets(const AnimationClip& other) const;
};

/// How a clip is to be played.
struct AnimationPlayParams {
  bool loop = true;
  /// Playback rate: 1 is real time; may be negative.
  float speed = 1.0f;
  /// Seconds of cross-fade; 0 switches at once.
  float fadeTime = 0.0f;
  /// The clip's root channel moves the entity's root horizontally instead of the bone.
  bool rootMotion = false;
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

/// The sums of one Scene::UpdateAnimations call. The scene keeps one between calls so that the
/// update reuses its storage instead of allocating every frame.
struct AnimationAccumulators {
  /// The blended value of one (entity, path) pair: translation, rotation or scale.
  struct TransformSum {
    Entity entity = kNullEntity;
    ChannelPath path = ChannelPath::Translation;
    glm::vec3 vector{0.0f};
    glm::vec4 quaternion{0.0f};
    float weight = 0.0f;
  };
  struct MorphSum {
    Entity entity = kNullEntity;
    std::vector<float> weights;
    float weight = 0.0f;
  };

  /// In the order first met; only the first `transformCount` and `morphCount` are in use.
  std::vector<TransformSum> transforms;
  std::vector<MorphSum> morphs;
  std::size_t transformCount = 0;
  std::size_t morphCount = 0;
  /// Per entity index and path (index x 4 + path): the sum's position, valid when its stamp
  /// is the current call's.
  std::vector<std::uint32_t> slotStamp;
  std::vector<std::uint32_t> slotIndex;
  std::uint32_t stamp = 0;
  /// The sampled morph weights of one channel.
  std::vector<float> sample;

  /// Starts a call: every sum is forgotten, storage kept.
  void Begin();
  /// The sum of (entity, path) in this call, made (zeroed) when it is new. MorphWeights gives a
  /// MorphSum index, the others a TransformSum index.
  std::uint32_t Slot(Entity entity, ChannelPath path);
};

}  // namespace qv
