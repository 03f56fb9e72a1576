// Start-up, pause, device choice and shutdown on miniaudio's null backend, whose device thread
// pulls the mix in real time like a sound card would.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

#include "audio/OutputDevice.h"
#include "tests/audio/AudioFixtures.h"
#include "tests/support/CaptureStderr.h"

namespace qv {
namespace {

/// Polls `done` every 5 ms for up to 5 s (the null device runs on its own thread).
bool Eventually(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

class NullDeviceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const ma_backend null = ma_backend_null;
    ASSERT_TRUE(impl().Start(&null, 1));
  }
  AudioSystem::Impl& impl() { return audio.ImplForTests(); }
  ma_uint64 Now() { return ma_engine_get_time_in_pcm_frames(&impl().engine); }
  bool DeviceStarted() { return ma_device_is_started(&impl().device); }

  test::TempDir dir;
  Registry registry;
  AudioSystem audio;
};

// On a machine without a sound card the system's sound library would print dozens of lines of
// its own before the game's one warning.
TEST(AudioStartTest, TheSystemSoundLibraryPrintsNothingOfItsOwn) {
  AudioSystem audio;
  test::CaptureStderr err;
  const bool started = audio.Init();
  audio.Shutdown();
  const std::string text = err.Text();
  EXPECT_EQ(text.find("ALSA lib"), std::string::npos) << text;
  if (!started) {
    EXPECT_EQ(text, "[Quorvane] warn  Audio device unavailable - running without sound\n");
  }
}

TEST(AudioStartTest, WithoutAnyBackendTheGameRunsSilent) {
  // No backend of this list exists here, as no device exists on a machine without sound.
  const ma_backend unavailable[] = {ma_backend_wasapi, ma_backend_coreaudio};
  AudioSystem audio;
  test::CaptureStderr err;
  EXPECT_FALSE(audio.ImplForTests().Start(unavailable, 2));
  EXPECT_EQ(err.Text(), "[Quorvane] warn  Audio device unavailable - running without sound\n");
  EXPECT_FALSE(audio.ImplForTests().initialised);
  audio.PlayMusic("missing.ogg", 1.0f, 0.0f);
  EXPECT_EQ(audio.ImplForTests().music, nullptr);
}

TEST_F(NullDeviceTest, PauseFreezesTheEngineClock) {
  ASSERT_TRUE(Eventually([&] { return Now() > 0; })) << "the device thread never pulled the mix";
  audio.SetPaused(true);
  EXPECT_FALSE(DeviceStarted());
  const ma_uint64 frozen = Now();
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
  EXPECT_EQ(Now(), frozen);

  audio.SetPaused(false);
  EXPECT_TRUE(DeviceStarted());
  EXPECT_TRUE(Eventually([&] { return Now() > frozen; }));
}

TEST_F(NullDeviceTest, OneShotsAreReleasedOnceTheyHavePlayed) {
  const std::string blip = dir.Write("blip.wav", test::WavBytes(test::Constant(0.5f, 480))).string();
  audio.PlayOneShot(blip, 1.0f);
  audio.PlayOneShot(blip, 1.0f, glm::vec3(1.0f, 0.0f, 0.0f));
  ASSERT_EQ(impl().oneShots.size(), 2u);
  EXPECT_TRUE(Eventually([&] {
    audio.Update(registry, Camera{}, glm::vec3(0.0f, 0.0f, -1.0f));
    return impl().oneShots.empty();
  }));
}

TEST_F(NullDeviceTest, SelectOutputDeviceReopensTheChosenOrDefaultOutput) {
  struct Case {
    const char* what;
    std::wstring id;
    std::vector<std::string> hints;
    bool paused;
    bool result;
    const char* log;
  };
  const Case cases[] = {
      {"default output", L"", {}, false, true, "[Quorvane] info  Audio: playing through the default output\n"},
      {"default output while paused",
       L"",
       {},
       true,
       true,
       "[Quorvane] info  Audio: playing through the default output\n"},
      {"a hint in another case",
       L"",
       {"Quest", "null PLAYBACK"},
       false,
       true,
       "[Quorvane] info  Audio: playing through NULL Playback Device\n"},
      {"no device like the hints", L"", {"Quest", "Rift"}, false, false, ""},
      // Device ids are compared only on WASAPI; elsewhere an id alone matches nothing.
      {"an id without hints", L"{0.0.0.00000000}.{guid}", {}, false, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    audio.SetPaused(c.paused);
    test::CaptureStderr err;
    EXPECT_EQ(audio.SelectOutputDevice(c.id, c.hints), c.result);
    EXPECT_EQ(err.Text(), c.log);
    EXPECT_EQ(DeviceStarted(), !c.paused);
    EXPECT_TRUE(impl().deviceOpen);
  }
  // The reopened device still feeds the same engine.
  audio.SetPaused(false);
  const ma_uint64 before = Now();
  EXPECT_TRUE(Eventually([&] { return Now() > before; }));
}

TEST_F(NullDeviceTest, ShutdownReleasesEverythingAndTwiceIsHarmless) {
  const std::string tone = dir.Write("tone.wav", test::WavBytes(test::Sine(440.0f, 48000))).string();
  audio.PlayMusic(tone, 1.0f, 0.5f);
  audio.StopMusic(10.0f);
  audio.PlayMusic(tone, 1.0f, 0.5f);
  audio.PlayOneShot(tone, 1.0f);
  audio.Shutdown();
  EXPECT_FALSE(impl().initialised);
  EXPECT_EQ(impl().music, nullptr);
  EXPECT_TRUE(impl().fadingMusic.empty());
  EXPECT_TRUE(impl().oneShots.empty());
  audio.Shutdown();
  EXPECT_FALSE(audio.IsPlaying(0));
}

TEST(OutputDeviceNames, FirstDeviceContainingAnyHintIgnoringAsciiCase) {
  const std::vector<std::string> devices = {"Speakers (Realtek Audio)", "Headphones (Oculus Virtual Audio Device)",
                                            "QUEST 3 (Meta)", "Écouteurs (Rift S)"};
  struct Case {
    std::vector<std::string> hints;
    int expected;
  };
  const Case cases[] = {
      {{"Quest"}, 2},
      {{"qUeSt 3"}, 2},
      {{"Oculus", "Rift", "Quest"}, 1},  // device order wins over hint order
      {{"Quest", "Oculus"}, 1},
      {{"rift s"}, 3},  // bytes beyond ASCII are kept as they are
      {{"ÉCOUTEURS"}, 3},
      {{"écouteurs"}, -1},  // only ASCII letters are folded
      {{""}, 0},            // an empty hint matches any device
      {{"Vive"}, -1},
      {{}, -1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(audio::FindDeviceByHints(devices, c.hints), c.expected) << testing::PrintToString(c.hints);
  }
  EXPECT_EQ(audio::FindDeviceByHints({}, {""}), -1);
}

}  // namespace
}  // namespace qv
