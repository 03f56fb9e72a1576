// The level's sound emitters: loading in registry order, their settings, distance roll-off and
// the scripts' controls, checked on the mix of an engine without a device.
#include <gtest/gtest.h>

#include <glm/gtc/matrix_transform.hpp>

#include "scene/Camera.h"
#include "scene/Components.h"
#include "scene/Registry.h"
#include "tests/audio/AudioFixtures.h"
#include "tests/support/CaptureStderr.h"

namespace qv {
namespace {

using test::Constant;

// Checks how the emitters in a registry become sounds, by reading the mix and each sound's
// miniaudio state. The fixture writes level.wav with constant samples, so that loudness is a plain
// average. A test adds emitters and calls StartLevel, which sets each soundIndex; that index then
// selects the sound for the script controls and for direct inspection. Tests run Frame after
// changing a position or the master volume and before Level reads the mix. The last test uses a
// bare AudioSystem instead of the fixture's engine.
constexpr float kTolerance = 0.01f;

class SceneSoundTest : public test::OfflineAudio {
 protected:
  void SetUp() override {
    OfflineAudio::SetUp();
    level = Fixture("level.wav", Constant(0.5f, test::kRate));
  }

  // Without a position the entity gets no WorldTransform at all, so tests that omit it also cover
  // emitters that have none.
  Entity AddEmitter(const SoundSource& emitter, std::optional<glm::vec3> at = std::nullopt) {
    const Entity e = registry.Create();
    registry.Emplace<SoundSource>(e, emitter);
    if (at) registry.Emplace<WorldTransform>(e).matrix = glm::translate(glm::mat4(1.0f), *at);
    return e;
  }
  // Looping keeps the constant signal going however much of the mix a test reads, and autoplay
  // lets it sound without a Play call. Tests change single fields of the returned copy.
  SoundSource Emitter(float range = 10.0f) {
    SoundSource s;
    s.path = level;
    s.range = range;
    s.loop = true;
    s.autoplay = true;
    return s;
  }
  int IndexOf(Entity e) { return registry.Get<SoundSource>(e).soundIndex; }
  // The pointer belongs to sceneSounds, and StartLevel replaces that list, so fetch it again after
  // each load. An emitter with index -1 makes at() throw instead of reading outside the list.
  ma_sound* Sound(Entity e) { return impl().sceneSounds.at(IndexOf(e)).get(); }

  /// Left plus right, averaged over the last 10 ms of 0.1 s of mix (spatial gains settle first).
  float Level() {
    const auto mix = Read(4800);
    float sum = 0.0f;
    // Skips the first 4320 of 4800 frames and sums the remaining 480. A constant 0.25 in both
    // channels therefore gives 0.5, not 0.25.
    for (int i = 4320; i < 4800; ++i) sum += Left(mix, i) + Right(mix, i);
    return sum / 480.0f;
  }

  std::string level;
};

TEST_F(SceneSoundTest, IndicesFollowTheRegistryOrderAndSkipUnloadableFiles) {
  const Entity oldest = AddEmitter(Emitter());
  SoundSource missing = Emitter();
  missing.path = (dir / "missing.wav").string();
  // The stale 1 is a valid index in this level, where it belongs to the oldest emitter. If loading
  // left it alone, the broken emitter would control another entity's sound.
  missing.soundIndex = 1;  // left over from an earlier load
  const Entity broken = AddEmitter(missing);
  const Entity newest = AddEmitter(Emitter());

  test::CaptureStderr err;
  audio.StartLevel(registry);
  // Compares the whole output, so a second warning or one about the loadable files fails too.
  EXPECT_EQ(err.Text(), "[Quorvane] warn  Could not load sound " + missing.path + "\n");
  // The registry is walked newest first. The newest emitter takes 0, the broken one takes no slot,
  // and the oldest follows directly with 1.
  EXPECT_EQ(IndexOf(newest), 0);
  EXPECT_EQ(IndexOf(broken), -1);
  EXPECT_EQ(IndexOf(oldest), 1);
  EXPECT_EQ(impl().sceneSounds.size(), 2u);

  // The next level replaces every sound.
  Registry next;
  audio.StartLevel(next);
  EXPECT_TRUE(impl().sceneSounds.empty());
}

TEST_F(SceneSoundTest, EmitterSettingsBecomeSoundSettings) {
  struct Case {
    const char* what;
    bool loop, spatial;
    float range;
    bool streamed;
    float minDistance, maxDistance;
  };
  // The distances follow from the range: the minimum is a quarter of it but at least 0.5, the
  // maximum four times it. Range 10 gives 2.5 and 40; range 1 gives 0.5, since a quarter would be
  // 0.25, and 4. Of these four, only the looping non-spatial sound is streamed.
  const Case cases[] = {
      {"looping spatial", true, true, 10.0f, false, 2.5f, 40.0f},
      {"small spatial", false, true, 1.0f, false, 0.5f, 4.0f},
      {"looping ambience", true, false, 10.0f, true, 0, 0},
      {"plain stereo", false, false, 10.0f, false, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Registry fresh;
    // Drops the emitter of the previous case, so that each level holds exactly one sound.
    registry = std::move(fresh);
    SoundSource s = Emitter(c.range);
    s.loop = c.loop;
    s.spatial = c.spatial;
    s.volume = 0.7f;
    s.pitch = 3.0f;
    const Entity e = AddEmitter(s, glm::vec3(1.0f, 2.0f, 3.0f));
    audio.StartLevel(registry);
    ma_sound* sound = Sound(e);

    EXPECT_EQ(ma_sound_is_looping(sound), c.loop);
    EXPECT_FLOAT_EQ(ma_sound_get_volume(sound), 0.7f);
    EXPECT_FLOAT_EQ(ma_sound_get_pitch(sound), 1.0f) << "scripts apply the emitter's pitch";
    EXPECT_EQ(ma_sound_is_spatialization_enabled(sound), c.spatial);
    // The stream flag is read from the data source inside the sound, since the checks above only
    // show playback settings.
    const bool streamed = (sound->pResourceManagerDataSource->flags & MA_RESOURCE_MANAGER_DATA_SOURCE_FLAG_STREAM) != 0;
    EXPECT_EQ(streamed, c.streamed);
    const ma_vec3f p = ma_sound_get_position(sound);
    if (c.spatial) {
      EXPECT_FLOAT_EQ(ma_sound_get_min_distance(sound), c.minDistance);
      EXPECT_FLOAT_EQ(ma_sound_get_max_distance(sound), c.maxDistance);
      EXPECT_EQ(ma_sound_get_attenuation_model(sound), ma_attenuation_model_inverse);
      EXPECT_EQ(glm::vec3(p.x, p.y, p.z), glm::vec3(1.0f, 2.0f, 3.0f));
    } else {
      EXPECT_EQ(glm::vec3(p.x, p.y, p.z), glm::vec3(0.0f)) << "non-spatial sounds keep no position";
    }
  }
}

TEST_F(SceneSoundTest, DistanceRollsOffInverselyBetweenMinimumAndMaximum) {
  struct Case {
    float range, distance, gain;
  };
  // Inverse model: gain = min / (min + (clamp(d, min, max) - min)).
  const Case cases[] = {
      {10.0f, 2.0f, 1.0f},                                                       // inside the minimum distance of 2.5
      {10.0f, 10.0f, 0.25f}, {10.0f, 40.0f, 0.0625f}, {10.0f, 100.0f, 0.0625f},  // held at the maximum distance
      {1.0f, 1.0f, 0.5f},                                                        // minimum 0.5, not 0.25
  };
  // Reference: the same emitter at full gain, straight ahead.
  const Entity e = AddEmitter(Emitter(), glm::vec3(0.0f, 0.0f, -1.0f));
  audio.StartLevel(registry);
  Frame();
  const float full = Level();
  ASSERT_GT(full, 0.1f);

  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "range " << c.range << " at " << c.distance);
    // The range is set before StartLevel so that the sound is loaded with it. The position is set
    // afterwards, so a right gain also proves that the move reached the sound.
    registry.Get<SoundSource>(e).range = c.range;
    audio.StartLevel(registry);
    // Update moves the emitter to where its entity is now.
    registry.Get<WorldTransform>(e).matrix = glm::translate(glm::mat4(1.0f), glm::vec3(0, 0, -c.distance));
    Frame();
    EXPECT_NEAR(Level() / full, c.gain, kTolerance);
  }
}

TEST_F(SceneSoundTest, ScriptControlsOnEmitters) {
  SoundSource s = Emitter();
  s.spatial = false;
  s.volume = 0.5f;
  s.autoplay = false;
  const Entity e = AddEmitter(s, glm::vec3(5.0f, 0.0f, 0.0f));
  SoundSource shortOne = s;
  shortOne.path = Fixture("short.wav", Constant(0.5f, 480));
  shortOne.loop = false;
  // Added last and therefore met first: the short sound gets index 0 and the looping one index 1.
  const Entity blip = AddEmitter(shortOne);
  audio.StartLevel(registry);
  const int i = IndexOf(e);

  EXPECT_FALSE(audio.IsPlaying(i));
  EXPECT_NEAR(Level(), 0.0f, 1e-6f);
  audio.Play(i, false);
  EXPECT_TRUE(audio.IsPlaying(i));
  Frame();
  // Samples of 0.5 at volume 0.5 give 0.25 per channel. The master volume of 0.5 below halves that
  // to 0.125.
  EXPECT_NEAR(Level(), 2 * 0.25f, kTolerance) << "volume 0.5, both channels";
  audio.volume = 0.5f;
  Frame();
  EXPECT_NEAR(Level(), 2 * 0.125f, kTolerance) << "master volume";
  EXPECT_EQ(ma_sound_get_position(Sound(e)).x, 0.0f) << "non-spatial emitters are not moved";

  // Stop keeps the read position; Play resumes there, Play with restart begins again.
  audio.Stop(i);
  EXPECT_FALSE(audio.IsPlaying(i));
  ma_uint64 stoppedAt = 0, cursor = 0;
  ma_sound_get_cursor_in_pcm_frames(Sound(e), &stoppedAt);
  EXPECT_GT(stoppedAt, 0u);
  // Mixes on while the sound is stopped; its cursor must not move during these frames.
  Read(480);
  audio.Play(i, false);
  ma_sound_get_cursor_in_pcm_frames(Sound(e), &cursor);
  EXPECT_EQ(cursor, stoppedAt);
  audio.Play(i, true);
  ma_sound_get_cursor_in_pcm_frames(Sound(e), &cursor);
  EXPECT_EQ(cursor, 0u);

  // A sound that played to its end starts again from its beginning.
  const int b = IndexOf(blip);
  audio.Play(b, false);
  // Three times the 480 frames of the short file, so it has certainly run out and, without
  // looping, stopped.
  Read(1440);
  EXPECT_FALSE(audio.IsPlaying(b));
  audio.Play(b, false);
  EXPECT_TRUE(audio.IsPlaying(b));

  struct Clamp {
    float given, volume, pitch;
  };
  // Volume is limited only from below, at 0, while pitch is held between 0.05 and 8. The 1.5 case
  // has to stay last: the checks for non-finite values expect both settings to be still 1.5.
  for (Clamp c :
       {Clamp{-1.0f, 0.0f, 0.05f}, Clamp{0.0f, 0.0f, 0.05f}, Clamp{20.0f, 20.0f, 8.0f}, Clamp{1.5f, 1.5f, 1.5f}}) {
    audio.SetVolume(i, c.given);
    audio.SetPitch(i, c.given);
    EXPECT_FLOAT_EQ(ma_sound_get_volume(Sound(e)), c.volume) << c.given;
    EXPECT_FLOAT_EQ(ma_sound_get_pitch(Sound(e)), c.pitch) << c.given;
  }
  test::CaptureStderr err;
  audio.SetPitch(i, std::nanf(""));
  audio.SetVolume(i, std::numeric_limits<float>::infinity());
  EXPECT_FLOAT_EQ(ma_sound_get_pitch(Sound(e)), 1.5f);
  EXPECT_FLOAT_EQ(ma_sound_get_volume(Sound(e)), 1.5f);
  EXPECT_NE(err.Text().find("Audio: ignored a pitch that is not a finite number"), std::string::npos);

  // Indices that name no sound do nothing.
  for (int bad : {-1, 2, 1000}) {
    audio.Play(bad, true);
    audio.SetVolume(bad, 1.0f);
    EXPECT_FALSE(audio.IsPlaying(bad));
  }
}

TEST(SceneSoundWithoutDevice, LoadSceneOnlyEmptiesItsList) {
  Registry registry;
  const Entity e = registry.Create();
  // Trying to load this missing file would log a warning, so the empty output at the end shows
  // that no load was attempted.
  registry.Emplace<SoundSource>(e).path = "missing.wav";
  AudioSystem audio;
  test::CaptureStderr err;
  audio.StartLevel(registry);
  audio.Update(registry, Camera{}, glm::vec3(0.0f, 0.0f, -1.0f));
  EXPECT_EQ(registry.Get<SoundSource>(e).soundIndex, -1);
  EXPECT_EQ(err.Text(), "");
}

}  // namespace
}  // namespace qv
