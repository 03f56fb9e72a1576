// The level's side of the sound service: one sound per `SoundSource` at each level start, and the
// per-frame listener, emitter positions and clean-up.
#include <algorithm>

#include "scene/Camera.h"
#include "audio/AudioSystem.h"
#include "audio/AudioSystemImpl.h"
#include "scene/Components.h"
#include "scene/Registry.h"

namespace qv {

namespace {

/// Inside the minimum distance a spatial sound plays at full volume (metres); it never shrinks
/// below this, so small emitters do not blare when the listener walks into them.
constexpr float kMinMinDistance = 0.5f;

glm::vec3 Translation(const WorldTransform& world) { return glm::vec3(world.matrix[3]); }

}  // namespace

void AudioSystem::StartLevel(Registry& registry) {
  Impl& s = *impl_;
  s.sceneSounds.clear();
  if (!s.initialised) return;

  // Registry order of SoundSource (newest first) decides the indices, which scripts then use.
  registry.View<SoundSource>().Each([&](Entity entity, SoundSource& emitter) {
    // A looping ambience that fills the level is streamed; everything positional or short is
    // decoded now, so starting it later decodes nothing.
    const bool stream = emitter.loop && !emitter.spatial;
    audio::SoundPtr sound = audio::LoadSound(s.engine, emitter.path, stream, &s.group);
    if (!sound) {
      // Never keep an index from an earlier load: it would name another emitter's sound now.
      emitter.soundIndex = -1;
      return;
    }
    ma_sound* raw = sound.get();
    ma_sound_set_looping(raw, emitter.loop ? MA_TRUE : MA_FALSE);
    ma_sound_set_volume(raw, emitter.volume);
    ma_sound_set_spatialization_enabled(raw, emitter.spatial ? MA_TRUE : MA_FALSE);
    if (emitter.spatial) {
      ma_sound_set_min_distance(raw, std::max(kMinMinDistance, emitter.range / 4.0f));
      ma_sound_set_max_distance(raw, 4.0f * emitter.range);
      ma_sound_set_attenuation_model(raw, ma_attenuation_model_inverse);
      if (const WorldTransform* world = registry.TryGet<WorldTransform>(entity)) {
        const glm::vec3 p = Translation(*world);
        ma_sound_set_position(raw, p.x, p.y, p.z);
      }
    }
    emitter.soundIndex = static_cast<int>(s.sceneSounds.size());
    if (emitter.autoplay) ma_sound_start(raw);
    s.sceneSounds.push_back(std::move(sound));
  });
}

void AudioSystem::Update(const Registry& registry, const Camera& camera, const glm::vec3& listenerForward) {
  Impl& s = *impl_;
  if (!s.initialised) return;
  ma_engine_set_volume(&s.engine, std::max(0.0f, volume));

  ma_engine_listener_set_position(&s.engine, 0, camera.position.x, camera.position.y, camera.position.z);
  ma_engine_listener_set_direction(&s.engine, 0, listenerForward.x, listenerForward.y, listenerForward.z);
  ma_engine_listener_set_world_up(&s.engine, 0, 0.0f, 1.0f, 0.0f);

  // Non-spatial emitters keep no position.
  registry.View<SoundSource, WorldTransform>().Each(
      [&](Entity, const SoundSource& emitter, const WorldTransform& world) {
        if (!emitter.spatial) return;
        if (ma_sound* sound = s.SceneSound(emitter.soundIndex)) {
          const glm::vec3 p = Translation(world);
          ma_sound_set_position(sound, p.x, p.y, p.z);
        }
      });

  s.ReleaseFinishedSounds();
}

}  // namespace qv
