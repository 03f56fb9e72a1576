// Music fades, one-shots and the time-scale pitch, checked on the mix itself.
#include <gtest/gtest.h>

#include <limits>

#include "tests/audio/AudioFixtures.h"
#include "tests/support/CaptureStderr.h"

namespace qv {
namespace {

using test::Constant;
using test::Sine;
using test::ZeroCrossings;

constexpr float kTolerance = 0.01f;
constexpr int kFadeFrames = 4800;  // 0.1 s at 48 kHz

// Both tracks are constant, so each sample of the mix is level times gain, and their different
// levels tell which one is heard. Three seconds outlast the reads of any one test, so no track
// ends midway.
class MusicTest : public test::OfflineAudio {
 protected:
  void SetUp() override {
    OfflineAudio::SetUp();
    trackA = Fixture("a.wav", Constant(0.5f, 3 * test::kRate));
    trackB = Fixture("b.wav", Constant(0.25f, 3 * test::kRate));
  }
  std::string trackA, trackB;
};

TEST_F(MusicTest, FadesInLinearlyFromSilence) {
  audio.PlayMusic(trackA, 1.0f, 0.1f);
  const auto mix = Read(2 * kFadeFrames);
  EXPECT_NEAR(Left(mix, 0), 0.0f, kTolerance);
  // A quarter of the way the gain is 0.25, and 0.25 * 0.5 = 0.125. Together with the halfway point
  // this tells a straight ramp from a curved one.
  EXPECT_NEAR(Left(mix, kFadeFrames / 4), 0.125f, kTolerance);
  EXPECT_NEAR(Left(mix, kFadeFrames / 2), 0.25f, kTolerance);
  EXPECT_NEAR(Right(mix, kFadeFrames / 2), 0.25f, kTolerance);
  EXPECT_NEAR(Left(mix, kFadeFrames + 100), 0.5f, kTolerance);
  EXPECT_EQ(impl().musicPath, trackA);
}

TEST_F(MusicTest, SameTrackOnlyFadesItsVolume) {
  audio.PlayMusic(trackA, 1.0f, 0.0f);
  // Moves the track's time past zero; without this a restart would leave the same time and go
  // unnoticed below.
  Read(480);
  const ma_sound* playing = impl().music.get();
  const ma_uint64 cursor = ma_sound_get_time_in_pcm_frames(playing);

  audio.PlayMusic(trackA, 0.2f, 0.1f);
  EXPECT_EQ(impl().music.get(), playing);
  EXPECT_TRUE(impl().fadingMusic.empty());
  EXPECT_EQ(ma_sound_get_time_in_pcm_frames(playing), cursor) << "the track was restarted";
  const auto mix = Read(2 * kFadeFrames);
  EXPECT_NEAR(Left(mix, 0), 0.5f, kTolerance);
  // The fade starts from the current volume, not from silence: halfway the gain is (1.0 + 0.2) / 2
  // = 0.6, and 0.6 * 0.5 = 0.3.
  EXPECT_NEAR(Left(mix, kFadeFrames / 2), 0.3f, kTolerance);
  EXPECT_NEAR(Left(mix, kFadeFrames + 100), 0.1f, kTolerance);
}

TEST_F(MusicTest, AnotherTrackCrossFadesOverTheSameTime) {
  audio.PlayMusic(trackA, 1.0f, 0.0f);
  Read(480);
  audio.PlayMusic(trackB, 1.0f, 0.1f);
  ASSERT_EQ(impl().fadingMusic.size(), 1u);
  EXPECT_EQ(impl().musicPath, trackB);

  const auto mix = Read(2 * kFadeFrames);
  EXPECT_NEAR(Left(mix, 0), 0.5f, kTolerance);
  // Both ramps are at half gain here: 0.25 from the old track plus 0.125 from the new one gives
  // 0.375.
  EXPECT_NEAR(Left(mix, kFadeFrames / 2), 0.5f * 0.5f + 0.25f * 0.5f, kTolerance);
  EXPECT_NEAR(Left(mix, kFadeFrames + 100), 0.25f, kTolerance);

  // Reading the mix only finishes the fade; the faded-out sound is released by the update that
  // follows.
  Frame();
  EXPECT_TRUE(impl().fadingMusic.empty());
  EXPECT_NE(impl().music, nullptr);
}

TEST_F(MusicTest, NoFadeSwitchesAtOnceAndNegativeFadeCountsAsNone) {
  for (float fade : {0.0f, -1.0f}) {
    SCOPED_TRACE(fade);
    audio.PlayMusic(trackA, 1.0f, 0.0f);
    Read(480);
    audio.PlayMusic(trackB, 0.8f, fade);
    const auto mix = Read(480);
    // Only the new track may be heard: 0.25 * 0.8 = 0.2, where a lingering old track would add up
    // to 0.5.
    EXPECT_NEAR(Left(mix, 1), 0.25f * 0.8f, kTolerance);
    EXPECT_NEAR(Left(mix, 479), 0.25f * 0.8f, kTolerance);
    Frame();
    EXPECT_TRUE(impl().fadingMusic.empty());
    // Leaves no current music, so the second pass starts like the first.
    audio.StopMusic(0.0f);
    Frame();
  }
}

TEST_F(MusicTest, StopFadesOutThenReleases) {
  audio.StopMusic(1.0f);  // without music: nothing happens
  EXPECT_TRUE(impl().fadingMusic.empty());

  audio.PlayMusic(trackA, 1.0f, 0.0f);
  Read(480);
  audio.StopMusic(0.1f);
  // The track stops being the current music at once, though it stays audible: the fading list
  // keeps it alive until its fade is over.
  EXPECT_EQ(impl().music, nullptr);
  EXPECT_TRUE(impl().musicPath.empty());
  ASSERT_EQ(impl().fadingMusic.size(), 1u);

  const auto mix = Read(2 * kFadeFrames);
  EXPECT_NEAR(Left(mix, kFadeFrames / 2), 0.25f, kTolerance);
  // Much tighter than kTolerance, because a stopped track must be silent and not merely quiet.
  EXPECT_NEAR(Left(mix, kFadeFrames + 100), 0.0f, 1e-6f);
  Frame();
  EXPECT_TRUE(impl().fadingMusic.empty());
}

TEST_F(MusicTest, UnloadableTrackLeavesNoMusicWhileTheOldOneFades) {
  // Covers two ways to fail: a path with no file, and a file that exists but cannot be decoded.
  const std::string garbage = dir.Write("noise.wav", "this is not a sound file").string();
  for (const std::string& path : {(dir / "missing.ogg").string(), garbage}) {
    SCOPED_TRACE(path);
    audio.PlayMusic(trackA, 1.0f, 0.0f);
    test::CaptureStderr err;
    audio.PlayMusic(path, 1.0f, 0.5f);
    EXPECT_NE(err.Text().find("warn  Could not load sound " + path + "\n"), std::string::npos);
    EXPECT_EQ(impl().music, nullptr);
    EXPECT_TRUE(impl().musicPath.empty());
    EXPECT_EQ(impl().fadingMusic.size(), 1u);
    // No mix is read in this loop, so the fade cannot run out by itself. Without the clear, the
    // second path could find two fading tracks instead of one.
    impl().fadingMusic.clear();
  }
}

TEST_F(MusicTest, NumbersThatAreNotFiniteAreRefusedOrBounded) {
  test::CaptureStderr err;
  audio.PlayMusic(trackA, std::nanf(""), 0.0f);
  EXPECT_EQ(impl().music, nullptr);
  EXPECT_NE(err.Text().find("warn  Audio: ignored a music volume that is not a finite number"), std::string::npos);

  // An endless fade is a very long one, not an overflow.
  audio.PlayMusic(trackA, 1.0f, std::numeric_limits<float>::infinity());
  ASSERT_NE(impl().music, nullptr);
  // At a level of 0.5 this bound means a gain below 0.0002 after 4800 frames, so a linear fade
  // must last over 24 million frames, about 500 s.
  EXPECT_NEAR(Left(Read(kFadeFrames), kFadeFrames - 1), 0.0f, 1e-4f);

  audio.SetTimeScale(0.25f);
  audio.SetTimeScale(std::nanf(""));
  // The pitch of 0.5 comes from the earlier scale of 0.25; the NaN changed nothing.
  EXPECT_FLOAT_EQ(ma_sound_group_get_pitch(&impl().group), 0.5f);
  audio.SetTimeScale(-1.0f);
  EXPECT_FLOAT_EQ(ma_sound_group_get_pitch(&impl().group), 0.4f) << "a negative scale is slowest";
}

class OneShotTest : public test::OfflineAudio {};

TEST_F(OneShotTest, PlaysCentredOrPositionalAndIsReleasedAfterItsEnd) {
  const std::string blip = Fixture("blip.wav", Constant(0.5f, 960));
  audio.PlayOneShot(blip, 0.5f);
  auto mix = Read(480);
  EXPECT_NEAR(Left(mix, 100), 0.25f, kTolerance);
  EXPECT_FLOAT_EQ(Left(mix, 100), Right(mix, 100));
  // With the 480 frames already read this makes 1440, past the 960 of the sound.
  Read(960);
  Frame();
  EXPECT_TRUE(impl().oneShots.empty());

  // The listener stands at the origin facing -z: +x is to its right.
  audio.PlayOneShot(blip, 1.0f, glm::vec3(3.0f, 0.0f, 0.0f));
  mix = Read(480);
  EXPECT_GT(Right(mix, 400), 2.0f * std::abs(Left(mix, 400)));
  // Only 480 of the 960 frames have played, so this update must keep the sound.
  Frame();
  EXPECT_EQ(impl().oneShots.size(), 1u) << "released before its end";
  Read(960);
  Frame();
  EXPECT_TRUE(impl().oneShots.empty());
}

TEST_F(OneShotTest, TimeScaleBendsGameSoundsButNotMusic) {
  struct Case {
    float scale, pitch;
  };
  // The pitch follows the square root of the scale, with a floor of 0.4: 0.25 gives 0.5 and 4
  // gives 2, while 0.1 would give about 0.32 and is raised.
  for (Case c : {Case{1.0f, 1.0f}, Case{0.25f, 0.5f}, Case{0.1f, 0.4f}, Case{4.0f, 2.0f}}) {
    audio.SetTimeScale(c.scale);
    EXPECT_FLOAT_EQ(ma_sound_group_get_pitch(&impl().group), c.pitch) << c.scale;
  }

  // 480 Hz: 960 sign changes a second at pitch 1.
  const std::string tone = Fixture("tone.wav", Sine(480.0f, 2 * test::kRate));
  audio.SetTimeScale(0.25f);
  audio.PlayOneShot(tone, 1.0f);
  Read(4800);  // past the resampler's start-up
  // At pitch 0.5 the tone is 240 Hz; half a second holds 120 cycles of two sign changes each, so
  // 240.
  EXPECT_NEAR(ZeroCrossings(Read(test::kRate / 2), 0), 240, 2);
  // Drops the one-shot, which is still playing, so that its crossings do not mix with those of the
  // music.
  impl().oneShots.clear();

  audio.PlayMusic(tone, 1.0f, 0.0f);
  Read(4800);
  // The time scale is still 0.25, yet the full 480 Hz is heard: 240 cycles in half a second, 480
  // sign changes.
  EXPECT_NEAR(ZeroCrossings(Read(test::kRate / 2), 0), 480, 2);
}

// The service is never started here. The missing files would cause a load warning if they were
// tried, so the empty log shows that the calls return before loading.
TEST(AudioWithoutDevice, EveryOperationReturnsAtOnce) {
  AudioSystem audio;
  test::CaptureStderr err;
  audio.Play(0, true);
  audio.Stop(0);
  audio.SetVolume(0, 1.0f);
  audio.SetPitch(0, 1.0f);
  audio.PlayMusic("missing.ogg", 1.0f, 1.0f);
  audio.StopMusic(1.0f);
  audio.PlayOneShot("missing.wav", 1.0f, glm::vec3(1.0f));
  audio.SetPaused(true);
  audio.SetTimeScale(0.5f);
  EXPECT_FALSE(audio.IsPlaying(0));
  EXPECT_FALSE(audio.SelectOutputDevice(L"", {}));
  EXPECT_FALSE(audio.SelectOutputDevice(L"", {"Quest"}));
  audio.Shutdown();
  EXPECT_EQ(err.Text(), "") << "nothing is loaded or logged without a device";
}

}  // namespace
}  // namespace qv
