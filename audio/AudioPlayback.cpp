// What plays: loading sounds, the scene sounds' controls, music with fades, one-shots and the
// time-scale pitch of the game sounds.
#include <algorithm>
#include <cmath>

#include "app/core/Log.h"
#include "audio/AudioSystem.h"
#include "audio/AudioSystemImpl.h"

namespace qv {

namespace {

/// Sound pitch limits (rate factors) for scripts' emitters.
constexpr float kMinPitch = 0.05f;
constexpr float kMaxPitch = 8.0f;
/// The group's pitch follows sqrt(time scale) within these limits: slow motion lowers game sounds
/// by at most about 1.3 octaves, fast motion raises them by at most one.
constexpr float kMinTimeScalePitch = 0.4f;
constexpr float kMaxTimeScalePitch = 2.0f;
/// Longest fade, in seconds (about 30 years): keeps the millisecond count of any finite or
/// infinite request inside 64 bits.
constexpr float kMaxFadeSeconds = 1e9f;

/// A fade length in whole milliseconds: negative and NaN count as 0 (truncated, not rounded).
ma_uint64 FadeMilliseconds(float seconds) {
  return static_cast<ma_uint64>(std::min(std::max(0.0f, seconds), kMaxFadeSeconds) * 1000.0f);
}

/// NaN or infinite gains and pitches would reach the mixer and its resamplers; they are refused.
bool IsUsable(float value, const char* what) {
  if (std::isfinite(value)) return true;
  Log(kLogWarn, "Audio: ignored a %s that is not a finite number", what);
  return false;
}

}  // namespace

namespace audio {

void SoundDeleter::operator()(ma_sound* sound) const {
  ma_sound_uninit(sound);
  delete sound;
}

SoundPtr LoadSound(ma_engine& engine, const std::string& path, bool stream, ma_sound_group* group) {
  // The resource manager's own failure path for a file that does not open or decode reads the
  // node it has just freed and leaks its data source (miniaudio 0.11.22). A decoder of our own
  // tries the file first, so only files that open and decode reach it.
  ma_decoder probe;
  const ma_decoder_config probeConfig = ma_decoder_config_init_default();
  if (ma_decoder_init_file(path.c_str(), &probeConfig, &probe) != MA_SUCCESS) {
    Log(kLogWarn, "Could not load sound %s", path.c_str());
    return nullptr;
  }
  ma_decoder_uninit(&probe);
  // miniaudio takes a UTF-8 path here and opens it as such on this platform.
  auto sound = std::make_unique<ma_sound>();
  const ma_uint32 flags = stream ? MA_SOUND_FLAG_STREAM : MA_SOUND_FLAG_DECODE;
  if (ma_sound_init_from_file(&engine, path.c_str(), flags, group, nullptr, sound.get()) != MA_SUCCESS) {
    Log(kLogWarn, "Could not load sound %s", path.c_str());
    return nullptr;  // never initialised: freed, not uninitialised
  }
  return SoundPtr(sound.release());
}

void RemoveStoppedSounds(std::vector<SoundPtr>& sounds) {
  std::erase_if(sounds, [](const SoundPtr& sound) { return !ma_sound_is_playing(sound.get()); });
}

}  // namespace audio

ma_sound* AudioSystem::Impl::SceneSound(int index) const {
  if (!initialised || index < 0 || index >= static_cast<int>(sceneSounds.size())) return nullptr;
  return sceneSounds[index].get();
}

void AudioSystem::Play(int index, bool restart) {
  ma_sound* sound = impl_->SceneSound(index);
  if (!sound) return;
  if (restart && ma_sound_get_data_source(sound)) ma_sound_seek_to_pcm_frame(sound, 0);
  ma_sound_start(sound);
}

void AudioSystem::Stop(int index) {
  if (ma_sound* sound = impl_->SceneSound(index)) ma_sound_stop(sound);
}

bool AudioSystem::IsPlaying(int index) const {
  ma_sound* sound = impl_->SceneSound(index);
  return sound && ma_sound_is_playing(sound);
}

void AudioSystem::SetVolume(int index, float volume) {
  ma_sound* sound = impl_->SceneSound(index);
  if (sound && IsUsable(volume, "volume")) ma_sound_set_volume(sound, std::max(0.0f, volume));
}

void AudioSystem::SetPitch(int index, float pitch) {
  ma_sound* sound = impl_->SceneSound(index);
  if (sound && IsUsable(pitch, "pitch")) {
    ma_sound_set_pitch(sound, std::clamp(pitch, kMinPitch, kMaxPitch));
  }
}

void AudioSystem::Impl::FadeOutMusic(ma_uint64 fadeMs) {
  // Fades from the current volume to 0 starting now and stops at the end of the fade; Update
  // releases the track once that stop time has passed.
  ma_sound_stop_with_fade_in_milliseconds(music.get(), fadeMs);
  fadingMusic.push_back(std::move(music));
  musicPath.clear();
}

void AudioSystem::PlayMusic(const std::string& path, float volume, float fadeSeconds) {
  Impl& s = *impl_;
  if (!s.initialised || !IsUsable(volume, "music volume")) return;
  const ma_uint64 fadeMs = FadeMilliseconds(fadeSeconds);

  if (s.music && path == s.musicPath && ma_sound_is_playing(s.music.get())) {
    // The same track goes on; only its volume moves (-1: from where it is now).
    ma_sound_set_fade_in_milliseconds(s.music.get(), -1.0f, volume, fadeMs);
    return;
  }
  if (s.music) s.FadeOutMusic(fadeMs);

  // Streamed and outside the group: music ignores the time scale.
  audio::SoundPtr music = audio::LoadSound(s.engine, path, true, nullptr);
  if (!music) return;
  ma_sound_set_looping(music.get(), MA_TRUE);
  ma_sound_set_spatialization_enabled(music.get(), MA_FALSE);
  ma_sound_set_fade_in_milliseconds(music.get(), 0.0f, volume, fadeMs);
  ma_sound_start(music.get());
  s.music = std::move(music);
  s.musicPath = path;
}

void AudioSystem::StopMusic(float fadeSeconds) {
  Impl& s = *impl_;
  if (s.initialised && s.music) s.FadeOutMusic(FadeMilliseconds(fadeSeconds));
}

void AudioSystem::Impl::ReleaseFinishedSounds() {
  audio::RemoveStoppedSounds(fadingMusic);
  std::erase_if(oneShots, [](const audio::SoundPtr& sound) { return ma_sound_at_end(sound.get()); });
}

void AudioSystem::PlayOneShot(const std::string& path, float volume, std::optional<glm::vec3> position) {
  Impl& s = *impl_;
  if (!s.initialised || !IsUsable(volume, "volume")) return;
  audio::SoundPtr sound = audio::LoadSound(s.engine, path, false, &s.group);
  if (!sound) return;
  ma_sound_set_volume(sound.get(), volume);
  ma_sound_set_spatialization_enabled(sound.get(), position ? MA_TRUE : MA_FALSE);
  if (position) ma_sound_set_position(sound.get(), position->x, position->y, position->z);
  ma_sound_start(sound.get());
  s.oneShots.push_back(std::move(sound));
}

void AudioSystem::SetTimeScale(float scale) {
  Impl& s = *impl_;
  if (!s.initialised || scale == s.timeScale || !IsUsable(scale, "time scale")) return;
  s.timeScale = scale;
  const float pitch = std::sqrt(std::max(0.0f, scale));
  ma_sound_group_set_pitch(&s.group, std::clamp(pitch, kMinTimeScalePitch, kMaxTimeScalePitch));
}

}  // namespace qv
