#pragma once
// The sound service's state, shared by its source files and by the tests, which drive the engine
// without a device (reading the mix frame by frame) or on miniaudio's null backend.
#include <miniaudio.h>

#include <memory>
#include <string>
#include <vector>

#include "audio/AudioSystem.h"

namespace qv {

namespace audio {

/// Releasing a sound uninitialises the miniaudio sound, then frees the object.
struct SoundDeleter {
  void operator()(ma_sound* sound) const;
};
/// Every sound of the service is a heap object owned by one list entry or the music slot.
using SoundPtr = std::unique_ptr<ma_sound, SoundDeleter>;

/// Loads `path` (UTF-8) into a new sound: streamed (decoded while it plays) when `stream` is set,
/// fully decoded now otherwise; attached to `group`, or to the engine's output when null. Logs
/// "Could not load sound %s" and returns null on failure.
SoundPtr LoadSound(ma_engine& engine, const std::string& path, bool stream, ma_sound_group* group);

/// Releases every sound of the list that is no longer playing (its stop time has passed),
/// keeping the order of the rest.
void RemoveStoppedSounds(std::vector<SoundPtr>& sounds);

}  // namespace audio

struct AudioSystem::Impl {
  ma_context context{};
  /// Opened and closed by the service itself; the engine only borrows it, so that
  /// SelectOutputDevice can reopen it in place under the running engine.
  ma_device device{};
  bool paused = false;
  ma_engine engine{};
  /// Scene sounds and one-shots are attached to it, music is not; its pitch carries the time
  /// scale. Spatialisation off: its members spatialise themselves.
  ma_sound_group group{};
  float timeScale = 1.0f;
  bool initialised = false;
  /// One per loaded `SoundSource`; a sound's position here is its emitter's index.
  std::vector<audio::SoundPtr> sceneSounds;
  std::vector<audio::SoundPtr> oneShots;
  audio::SoundPtr music;
  /// The path that made the current music, byte for byte; empty without music.
  std::string musicPath;
  std::vector<audio::SoundPtr> fadingMusic;

  /// Which of context and device are live: a device that could not be reopened is closed while
  /// the service stays initialised, and tests run the engine with neither.
  bool contextOpen = false;
  bool deviceOpen = false;

  /// Context on these backends (null = miniaudio's default order), default output, engine,
  /// group. Logs the unavailable warning and returns false on failure.
  bool Start(const ma_backend* backends, ma_uint32 backendCount);
  /// For tests: the engine and group with no context and no device; the mix is read with
  /// ma_engine_read_pcm_frames, and the engine's time advances only by those reads.
  bool StartWithoutDevice();
  /// Opens `device` as 48 kHz float stereo playback on `id` (null = the system's default
  /// output), mixing `engine`. Does not start it.
  bool OpenDevice(const ma_device_id* id);
  /// The scene sound `index` names, or null.
  ma_sound* SceneSound(int index) const;
  /// Releases the music whose fade-out has ended and the one-shots that have played to their
  /// end, keeping the order of the rest.
  void ReleaseFinishedSounds();
  /// Stops the music with a fade of `fadeMs` and moves it to the fading list.
  void FadeOutMusic(ma_uint64 fadeMs);
};

}  // namespace qv
