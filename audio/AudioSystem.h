#pragma once
// The game's one sound service: a miniaudio engine mixing 48 kHz float stereo into one playback
// device. It plays the level's sound emitters (`SoundSource`), one music track with fades,
// fire-and-forget one-shots, and music still fading out after it was replaced or stopped.
//
// Audio is optional: when no device can be opened the game runs silent and every operation here
// returns at once. All calls come from the main thread; miniaudio's device thread only pulls the
// mix from the engine.
#include <glm/vec3.hpp>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qv {

class Registry;
struct Camera;

class AudioSystem {
 public:
  struct Impl;

  AudioSystem();
  ~AudioSystem();
  AudioSystem(const AudioSystem&) = delete;
  AudioSystem& operator=(const AudioSystem&) = delete;

  /// Opens the default output and starts the engine on it. False (with the warning "Audio device
  /// unavailable - running without sound") leaves the service silent for the whole run.
  bool Init();

  /// At every level start: releases the previous level's sounds and loads one per `SoundSource`
  /// in the registry's order of that component, writing each emitter's index (its sound's
  /// position in the list). An emitter whose file does not load gets index -1.
  void StartLevel(Registry& registry);
  /// Once per frame, paused or not: applies the master volume, places the listener at the camera
  /// looking along `listenerForward`, moves spatial emitters to their world positions, and
  /// releases ended one-shots and faded-out music.
  void Update(const Registry& registry, const Camera& camera, const glm::vec3& listenerForward);

  /// Starts the scene sound `index` (a `SoundSource` index), from frame 0 when `restart` is set.
  /// Indices that name no sound are ignored, here and in the calls below.
  void Play(int index, bool restart);
  /// Stops the scene sound where it is; Play without restart resumes it there.
  void Stop(int index);
  /// Whether the scene sound is playing now (false for an index that names no sound).
  bool IsPlaying(int index) const;
  /// Sound volume = max(0, volume) (linear gain).
  void SetVolume(int index, float volume);
  /// Sound pitch, clamped to 0.05 .. 8 (a rate factor: 2 is an octave up).
  void SetPitch(int index, float pitch);

  /// Starts `path` as the looping music, fading in from silence over `fadeSeconds` while the old
  /// track fades out over the same time. When `path` is already the playing music, only its volume
  /// fades to `volume`. Music ignores the time scale.
  void PlayMusic(const std::string& path, float volume, float fadeSeconds);
  /// Fades the music out over `fadeSeconds` and stops it; nothing without music.
  void StopMusic(float fadeSeconds);
  /// Plays a fully decoded sound once: positional at `position` (world coordinates) when given,
  /// centred otherwise. Released by Update after its end.
  void PlayOneShot(const std::string& path, float volume, std::optional<glm::vec3> position = std::nullopt);

  /// Stops the playback device while paused, so every sound holds its place.
  void SetPaused(bool paused);
  /// Bends the pitch of scene sounds and one-shots with the game's time scale:
  /// pitch = clamp(sqrt(scale), 0.4, 2).
  void SetTimeScale(float scale);

  /// Moves the output to the device whose id equals `deviceId` (WASAPI only) or, failing that,
  /// to the first device whose name contains one of `nameHints` (ASCII case-insensitive). An empty
  /// id with no hints goes back to the default output. False when nothing matched (the output
  /// stays where it was) or when no output could be opened at all.
  bool SelectOutputDevice(const std::wstring& deviceId, const std::vector<std::string>& nameHints);

  /// Releases every sound, the group, the engine, the device and the context. Also run by the
  /// destructor; a second call does nothing.
  void Shutdown();

  /// Master volume (linear gain), applied as max(0, volume) by every Update. The settings file
  /// and the pause menu write it directly.
  float volume = 1.0f;

  /// The implementation, for tests that drive the engine without a device or on miniaudio's
  /// null backend (see AudioSystemImpl.h).
  Impl& ImplForTests() { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace qv
