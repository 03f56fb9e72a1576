// The animation player: starting, stopping and blending the scene's clips, once per frame.
#include <algorithm>
#include <cmath>

#include "scene/Scene.h"

namespace qv {

namespace {

// glm's constructor takes w first, while the channels store x, y, z, w.
glm::quat ToQuat(const glm::vec4& v) { return glm::quat(v.w, v.x, v.y, v.z); }

}  // namespace

// Decides whether a clip belongs to an entity by its first channel with a live target: that target
// must be the entity or lie below it. A null entity accepts any clip, and a clip with no live
// target matches no other entity.
bool Scene::ClipTargets(const AnimationClip& clip, Entity entity) const {
  if (IsNull(entity)) return true;
  const AnimationChannel* first = nullptr;
  for (const AnimationChannel& channel : clip.channels) {
    if (registry.Valid(channel.target)) {
      first = &channel;
      break;
    }
  }
  if (!first) return false;
  // Up from the animated entity; a Parent cycle or a chain deeper than any hierarchy the world
  // transforms accept ends the walk.
  Entity current = first->target;
  // The <= checks the target itself and then up to kMaxParentDepth ancestors.
  for (int depth = 0; depth <= kMaxParentDepth; ++depth) {
    if (current == entity) return true;
    const Parent* parent = registry.TryGet<Parent>(current);
    if (!parent || !registry.Valid(parent->entity)) return false;
    current = parent->entity;
  }
  return false;
}

bool Scene::PlayAnimation(const std::string& name, AnimationPlayParams params, Entity entity) {
  // A NaN or infinite speed would spoil the playhead, which is carried from frame to frame.
  if (!std::isfinite(params.speed)) params.speed = 1.0f;
  if (!std::isfinite(params.fadeTime)) params.fadeTime = 0.0f;
  int chosen = -1;
  // Searches from the back, so among matching clips of the same name the last in the list wins.
  for (int i = static_cast<int>(clips.size()); i-- > 0;) {
    if (clips[i].name == name && ClipTargets(clips[i], entity)) {
      chosen = i;
      break;
    }
  }
  if (chosen < 0) return false;
  // A fade of 0.25 s gives 4 weight units per second; a rate of 0 means switch at once.
  const float rate = params.fadeTime > 0.0f ? 1.0f / params.fadeTime : 0.0f;

  const AnimationClip& clip = clips[chosen];
  AnimationPlayback* existing = nullptr;
  for (AnimationPlayback& playback : playbacks) {
    if (playback.clip == chosen) {
      // Clips that share no target entity with the new one are left alone, so they can play side
      // by side.
      existing = &playback;
    } else if (clips[playback.clip].SharesTargets(clip)) {
      playback.targetWeight = 0.0f;
      if (rate != 0.0f) {
        playback.fadeRate = rate;
      } else {
        playback.weight = 0.0f;
      }
    }
  }
  // A clip has one playback at a time. Its weight is kept, so a clip caught fading out rises again
  // from where it is. A looping clip also keeps its playhead, while a one-shot starts over.
  if (existing) {
    existing->loop = params.loop;
    existing->speed = params.speed;
    existing->rootMotion = params.rootMotion;
    existing->fadeRate = rate;
    existing->targetWeight = 1.0f;
    if (!params.loop) existing->time = 0.0f;
    return true;
  }
  // With a fade the weight starts at 0 and climbs; without one it starts at 1.
  playbacks.push_back(AnimationPlayback{chosen, 0.0f, params.speed, params.loop, rate > 0.0f ? 0.0f : 1.0f, 1.0f, rate,
                                        params.rootMotion});
  return true;
}

void Scene::StopAnimation(const std::string& name, float fadeTime, Entity entity) {
  for (AnimationPlayback& playback : playbacks) {
    const AnimationClip& clip = clips[playback.clip];
    if (clip.name != name || !ClipTargets(clip, entity)) continue;
    // The record stays in the list, because UpdateAnimations still has to fade it and then remove
    // it.
    playback.targetWeight = 0.0f;
    playback.fadeRate = fadeTime > 0.0f ? 1.0f / fadeTime : 0.0f;
    if (!(fadeTime > 0.0f)) playback.weight = 0.0f;
  }
}

bool Scene::IsAnimationPlaying(const std::string& name, Entity entity) const {
  for (const AnimationPlayback& playback : playbacks) {
    const AnimationClip& clip = clips[playback.clip];
    // Tests the target weight, so a clip that is fading out counts as stopped although it still
    // affects the pose. A one-shot whose playhead has reached the end counts as stopped too.
    if (clip.name == name && ClipTargets(clip, entity) && playback.targetWeight > 0.0f &&
        (playback.loop || clip.duration > playback.time)) {
      return true;
    }
  }
  return false;
}

void Scene::UpdateAnimations(float dt) {
  if (!std::isfinite(dt)) return;
  AnimationAccumulators& sums = animationSums_;
  sums.Begin();

  for (AnimationPlayback& playback : playbacks) {
    // Weight toward its target, without passing it.
    if (playback.fadeRate > 0.0f) {
      const float step = playback.fadeRate * dt;
      // From 0.9 toward 1 at rate 4 and dt 0.05 the step is 0.2, and min stops the weight at 1
      // instead of 1.1.
      playback.weight = playback.weight < playback.targetWeight
                            ? std::min(playback.weight + step, playback.targetWeight)
                            : std::max(playback.weight - step, playback.targetWeight);
    } else {
      playback.weight = playback.targetWeight;
    }

    const AnimationClip& clip = clips[playback.clip];
    const float previous = playback.time;
    playback.time += dt * playback.speed;
    const float duration = clip.duration;
    bool wrapped = false;
    if (duration > 0.0f) {
      if (playback.loop) {
        wrapped = playback.time >= duration || playback.time < 0.0f;
        // The second fmod brings negative times back into range: with a duration of 2, -0.5 stays
        // -0.5, becomes 1.5 after the addition and remains 1.5. A time of 2.3 gives 0.3.
        playback.time = std::fmod(std::fmod(playback.time, duration) + duration, duration);
      } else {
        playback.time = std::clamp(playback.time, 0.0f, duration);
      }
    }
    // Skipped after the playhead has moved, so a clip at weight 0 still keeps time.
    if (!(playback.weight > 0.0f)) continue;
    const float weight = playback.weight;

    for (std::size_t c = 0; c < clip.channels.size(); ++c) {
      const AnimationChannel& channel = clip.channels[c];
      if (!registry.Valid(channel.target)) continue;
      if (channel.path == ChannelPath::MorphWeights) {
        channel.SampleWeights(playback.time, sums.sample);
        AnimationAccumulators::MorphSum& sum = sums.morphs[sums.Slot(channel.target, channel.path)];
        // Clips may give one entity different numbers of weights; the sum grows to the longest and
        // the missing ones count as 0.
        if (sum.weights.size() < sums.sample.size()) sum.weights.resize(sums.sample.size(), 0.0f);
        for (std::size_t i = 0; i < sums.sample.size(); ++i) sum.weights[i] += sums.sample[i] * weight;
        sum.weight += weight;
        continue;
      }

      glm::vec4 v = channel.Sample(playback.time);
      if (playback.rootMotion && static_cast<int>(c) == clip.rootChannel) {
        // Played forward over the end, the movement has two pieces: with duration 2, going from
        // 1.9 to 0.1 adds 0 to 0.1 and 1.9 to 2. A plain difference would throw the entity back by
        // the whole loop's distance.
        const glm::vec4 delta = wrapped
                                    ? (v - channel.Sample(0.0f)) + (channel.Sample(duration) - channel.Sample(previous))
                                    : v - channel.Sample(previous);
        Entity root = channel.target;
        for (int depth = 0; depth < kMaxParentDepth; ++depth) {
          const Parent* parent = registry.TryGet<Parent>(root);
          if (!parent || !registry.Valid(parent->entity)) break;
          root = parent->entity;
        }
        // A target with no parent has no separate root to move.
        if (root != channel.target) {
          // The 3 x 3 part drops the translation, since delta is a displacement. It turns the
          // movement from the bone's parent space into world space, where the parentless root's
          // position lives.
          const glm::mat3 parentBasis(WorldMatrix(registry.Get<Parent>(channel.target).entity));
          const glm::vec3 moved = parentBasis * glm::vec3(delta);
          if (Transform* rootPose = registry.TryGet<Transform>(root)) {
            rootPose->position.x += moved.x * weight;
            rootPose->position.z += moved.z * weight;
          }
        }
        // The bone keeps its horizontal start; only its height is animated.
        if (!channel.values.empty()) {
          v.x = channel.values.front().x;
          v.z = channel.values.front().z;
        }
      }

      AnimationAccumulators::TransformSum& sum = sums.transforms[sums.Slot(channel.target, channel.path)];
      if (channel.path == ChannelPath::Rotation) {
        // q and -q are the same rotation, but with opposite signs they would cancel in the sum, so
        // each is flipped to the side of what is already there.
        if (sum.weight > 0.0f && glm::dot(v, sum.quaternion) < 0.0f) v = -v;
        sum.quaternion += weight * v;
      } else {
        sum.vector += weight * glm::vec3(v);
      }
      sum.weight += weight;
    }
  }

  for (std::size_t i = 0; i < sums.transformCount; ++i) {
    const AnimationAccumulators::TransformSum& sum = sums.transforms[i];
    Transform* pose = registry.TryGet<Transform>(sum.entity);
    if (!pose || !(sum.weight > 0.0f)) continue;
    const RestPose* rest = registry.TryGet<RestPose>(sum.entity);
    // The rest pose fills the weight that is missing up to 1: a sum of 0.3 takes 0.7 of rest and
    // divides by 1. A sum of 1.5 takes none and divides by 1.5. Without a rest pose, 0.3 is
    // divided by 0.3, which gives the clip's full value.
    const float restWeight = std::max(1.0f - sum.weight, 0.0f);
    const float norm = rest ? sum.weight + restWeight : sum.weight;
    switch (sum.path) {
      case ChannelPath::Translation:
        pose->position = (sum.vector + (rest ? restWeight * rest->position : glm::vec3(0.0f))) / norm;
        break;
      case ChannelPath::Scale:
        pose->scale = (sum.vector + (rest ? restWeight * rest->scale : glm::vec3(0.0f))) / norm;
        break;
      // Rotations land here; morph weights have their own list.
      default: {
        glm::quat q = ToQuat(sum.quaternion);
        if (rest && restWeight > 0.0f) {
          glm::quat r = rest->rotation;
          if (glm::dot(r, q) < 0.0f) r = -r;
          q = q + restWeight * r;
        }
        // Normalising replaces the division by norm, as scale does not change a quaternion's
        // direction. If the sum cancels to length 0, the identity avoids dividing by zero.
        const float length = glm::length(q);
        pose->rotation = length > 0.0f ? q / length : glm::quat(1.0f, 0.0f, 0.0f, 0.0f);
        break;
      }
    }
  }

  for (std::size_t i = 0; i < sums.morphCount; ++i) {
    const AnimationAccumulators::MorphSum& sum = sums.morphs[i];
    if (!registry.Valid(sum.entity)) continue;
    MorphWeights* morph = registry.TryGet<MorphWeights>(sum.entity);
    if (!morph) morph = &registry.Emplace<MorphWeights>(sum.entity);
    // Written into the defaults: a script's override weight still wins over the clip.
    if (morph->defaults.size() < sum.weights.size()) morph->defaults.resize(sum.weights.size(), 0.0f);
    // A total above 1 is averaged; a smaller one is left as it is, so a clip at weight 0.5 shows
    // half its morph and fades toward 0.
    for (std::size_t w = 0; w < sum.weights.size(); ++w)
      morph->defaults[w] = sum.weight > 1.0f ? sum.weights[w] / sum.weight : sum.weights[w];
  }

  // Removed after the loops, so no playback moves while they run. A finished one-shot keeps its
  // target weight of 1, so it stays and holds its last pose until it is stopped or replaced.
  playbacks.erase(std::remove_if(playbacks.begin(), playbacks.end(),
                                 [](const AnimationPlayback& p) { return p.targetWeight <= 0.0f && p.weight <= 0.0f; }),
                  playbacks.end());
}

}  // namespace qv
