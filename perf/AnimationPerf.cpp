// The animation player: UpdateAnimations for 100 characters of 60 joints, each joint with a
// translation, rotation and scale channel, two clips cross-fading on every character. The
// practical limit is sampling the same channels alone in the same run; the target is within
// 2x of it (the blend, rest-pose fill and writes into the Transforms are the rest). The
// locomotion update is reported for 1,000 characters (its clip look-ups are linear scans of
// the clip and playback lists by name, so it grows with characters x playbacks).
#include <benchmark/benchmark.h>

#include <cmath>
#include <string>

#include <glm/gtc/quaternion.hpp>

#include "scene/Scene.h"

namespace qv {
namespace {

constexpr int kCharacters = 100;
constexpr int kJoints = 60;
constexpr int kKeys = 30;

AnimationClip MakeClip(const std::string& name, const std::vector<Entity>& joints, float phase) {
  AnimationClip clip;
  clip.name = name;
  clip.duration = 1.0f;
  for (Entity joint : joints) {
    for (ChannelPath path : {ChannelPath::Translation, ChannelPath::Rotation, ChannelPath::Scale}) {
      AnimationChannel c;
      c.target = joint;
      c.path = path;
      for (int k = 0; k < kKeys; ++k) {
        const float t = static_cast<float>(k) / (kKeys - 1);
        c.times.push_back(t);
        const float a = std::sin(6.2831853f * t + phase);
        if (path == ChannelPath::Rotation) {
          const glm::quat q = glm::angleAxis(a, glm::vec3(0, 0, 1));
          c.values.emplace_back(q.x, q.y, q.z, q.w);
        } else {
          c.values.emplace_back(path == ChannelPath::Scale ? 1.0f + 0.1f * a : a, 0.1f * a, 0.0f, 1.0f);
        }
      }
      clip.channels.push_back(std::move(c));
    }
  }
  return clip;
}

/// 100 characters of 60 chained joints with rest poses, two clips each, both playing at half
/// weight (a cross-fade that never ends, so every frame blends both).
void BuildCrowd(Scene& scene) {
  for (int c = 0; c < kCharacters; ++c) {
    std::vector<Entity> joints;
    Entity parent = kNullEntity;
    for (int j = 0; j < kJoints; ++j) {
      const Entity e =
          scene.CreateEntity("Joint", Transform{glm::vec3(0, 0.1f, 0), glm::quat(1, 0, 0, 0), glm::vec3(1)});
      if (!IsNull(parent)) scene.registry.Emplace<Parent>(e, parent);
      scene.registry.Emplace<RestPose>(e, RestPose{scene.registry.Get<Transform>(e)});
      joints.push_back(e);
      parent = e;
    }
    const std::string id = std::to_string(c);
    scene.clips.push_back(MakeClip("walk" + id, joints, 0.0f));
    scene.clips.push_back(MakeClip("run" + id, joints, 1.0f));
    const std::int32_t first = static_cast<std::int32_t>(scene.clips.size()) - 2;
    scene.playbacks.push_back(AnimationPlayback{first, 0.0f, 1.0f, true, 0.5f, 0.5f, 0.0f, false});
    scene.playbacks.push_back(AnimationPlayback{first + 1, 0.3f, 1.3f, true, 0.5f, 0.5f, 0.0f, false});
  }
}

void BM_UpdateAnimations100CharactersCrossFading(benchmark::State& state) {
  Scene scene;
  BuildCrowd(scene);
  for (auto _ : state) {
    scene.UpdateAnimations(1.0f / 60.0f);
    benchmark::ClobberMemory();
  }
  state.counters["channels"] = static_cast<double>(2 * kCharacters * kJoints * 3);
}
BENCHMARK(BM_UpdateAnimations100CharactersCrossFading)->Unit(benchmark::kMicrosecond);

/// The practical limit: the same playbacks' channels sampled at the same times, nothing else.
void BM_SampleTheSameChannelsAlone(benchmark::State& state) {
  Scene scene;
  BuildCrowd(scene);
  std::vector<AnimationPlayback> playbacks = scene.playbacks;
  for (auto _ : state) {
    glm::vec4 sum(0.0f);
    for (AnimationPlayback& p : playbacks) {
      p.time = std::fmod(p.time + p.speed / 60.0f, 1.0f);
      for (const AnimationChannel& c : scene.clips[p.clip].channels) sum += c.Sample(p.time);
    }
    benchmark::DoNotOptimize(sum);
  }
}
BENCHMARK(BM_SampleTheSameChannelsAlone)->Unit(benchmark::kMicrosecond);

void BM_UpdateCharacterAnimations1000(benchmark::State& state) {
  Scene scene;
  std::vector<Entity> characters;
  for (int i = 0; i < 1000; ++i) {
    const Entity e = scene.CreateEntity("Guard", Transform{glm::vec3(static_cast<float>(i), 0, 0)});
    CharacterAnimation& a = scene.registry.Emplace<CharacterAnimation>(e);
    a.idleClip = "idle";
    a.walkClip = "walk";
    a.runClip = "run";
    for (const char* name : {"idle", "walk", "run"}) {
      AnimationClip clip;
      clip.name = name;
      clip.duration = 1.0f;
      AnimationChannel c;
      c.target = e;
      c.path = ChannelPath::Rotation;
      c.times = {0.0f, 1.0f};
      c.values = {{0, 0, 0, 1}, {0, 0, 0, 1}};
      clip.channels.push_back(c);
      scene.clips.push_back(std::move(clip));
    }
    characters.push_back(e);
  }
  scene.UpdateWorldTransforms();
  float time = 0.0f;
  for (auto _ : state) {
    // Every character walks at a speed that changes slowly, so clips switch now and then.
    // Only the locomotion choice is timed; the movement and the playback it starts are not.
    state.PauseTiming();
    time += 1.0f / 60.0f;
    for (size_t i = 0; i < characters.size(); ++i)
      scene.registry.Get<Transform>(characters[i]).position.z += (1.0f + std::sin(time + i)) * 2.0f / 60.0f;
    scene.UpdateWorldTransforms();
    scene.UpdateAnimations(1.0f / 60.0f);
    state.ResumeTiming();
    scene.UpdateCharacterAnimations(1.0f / 60.0f);
  }
}
BENCHMARK(BM_UpdateCharacterAnimations1000)->Iterations(300)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace qv
