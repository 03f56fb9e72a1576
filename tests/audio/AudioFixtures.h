#pragma once
// Sound fixtures written by the tests themselves, and a sound service whose engine runs without a
// device so that its mix can be read frame by frame.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "scene/Camera.h"
#include "audio/AudioSystem.h"
#include "audio/AudioSystemImpl.h"
#include "scene/Registry.h"
#include "tests/support/TempDir.h"

namespace qv::test {

constexpr int kRate = 48000;

/// A mono 16-bit PCM WAV file of these samples (-1 .. 1) at 48 kHz. 16-bit keeps levels such as
/// 0.5 (16384) exact.
inline std::string WavBytes(const std::vector<float>& samples, int rate = kRate) {
  auto put32 = [](std::string& s, uint32_t v) {
    for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  };
  auto put16 = [](std::string& s, uint16_t v) {
    s.push_back(static_cast<char>(v & 0xFF));
    s.push_back(static_cast<char>(v >> 8));
  };
  const uint32_t dataBytes = static_cast<uint32_t>(samples.size() * 2);
  std::string s = "RIFF";
  put32(s, 36 + dataBytes);
  s += "WAVEfmt ";
  put32(s, 16);
  put16(s, 1);  // PCM
  put16(s, 1);  // mono
  put32(s, static_cast<uint32_t>(rate));
  put32(s, static_cast<uint32_t>(rate * 2));
  put16(s, 2);
  put16(s, 16);
  s += "data";
  put32(s, dataBytes);
  for (float v : samples) {
    const float clamped = std::clamp(v, -1.0f, 32767.0f / 32768.0f);
    put16(s, static_cast<uint16_t>(static_cast<int16_t>(std::lround(clamped * 32768.0f))));
  }
  return s;
}

/// `frames` samples of the constant `level`: the mix of a constant shows gains directly.
inline std::vector<float> Constant(float level, int frames) { return std::vector<float>(frames, level); }

/// A sine of `hz` with amplitude 0.5.
inline std::vector<float> Sine(float hz, int frames) {
  std::vector<float> s(frames);
  for (int i = 0; i < frames; ++i) s[i] = 0.5f * std::sin(2.0 * M_PI * hz * i / kRate);
  return s;
}

/// Sign changes of one channel of an interleaved stereo block.
inline int ZeroCrossings(const std::vector<float>& stereo, int channel) {
  int count = 0;
  for (size_t i = 2 + channel; i < stereo.size(); i += 2) {
    if ((stereo[i - 2] < 0) != (stereo[i] < 0)) ++count;
  }
  return count;
}

/// The service on an engine without a device: nothing plays until Read pulls the mix, and the
/// engine's clock advances only by those reads.
class OfflineAudio : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(audio.ImplForTests().StartWithoutDevice()); }

  /// The next `frames` frames of the mix, interleaved stereo, pulled in 10 ms periods as a
  /// device would.
  std::vector<float> Read(int frames) {
    constexpr int kPeriod = 480;
    std::vector<float> out(static_cast<size_t>(frames) * 2);
    for (int done = 0; done < frames; done += kPeriod) {
      const int count = std::min(kPeriod, frames - done);
      ma_uint64 read = 0;
      ma_engine_read_pcm_frames(&impl().engine, out.data() + 2 * done, count, &read);
      EXPECT_EQ(read, static_cast<ma_uint64>(count));
    }
    return out;
  }
  /// Left-channel sample `frame` of a block from Read.
  static float Left(const std::vector<float>& block, int frame) { return block[2 * frame]; }
  static float Right(const std::vector<float>& block, int frame) { return block[2 * frame + 1]; }

  std::string Fixture(const std::string& name, const std::vector<float>& samples) {
    return dir.Write(name, WavBytes(samples)).string();
  }

  AudioSystem::Impl& impl() { return audio.ImplForTests(); }

  /// One frame of the game: the listener at the origin looking along -z, where it stands
  /// before the first frame.
  void Frame() { audio.Update(registry, camera, glm::vec3(0.0f, 0.0f, -1.0f)); }

  TempDir dir;
  Registry registry;
  Camera camera{.position = glm::vec3(0.0f)};
  AudioSystem audio;
};

}  // namespace qv::test
