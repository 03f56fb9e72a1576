// The real program on a machine without sound: it says so once and plays on.
#include <gtest/gtest.h>

#include "tests/support/RunProgram.h"
#include "tests/support/TempDir.h"

namespace qv {
namespace {

TEST(AudioProgram, WithoutASoundDeviceTheGameRunsSilent) {
  test::TempDir data;
  // Whatever this machine has, no sound server or card is reachable from this run.
  const std::string noAlsa = data.Write("alsa.conf", "").string();
  auto r = test::RunGame(data.Path().string(), {"--timeout", "1"},
                         {"ALSA_CONFIG_PATH=" + noAlsa, "PULSE_SERVER=unix:" + (data / "no-pulse").string(),
                          "JACK_NO_START_SERVER=1", "QV_AUDIO_DEVICE=Quest"});
  EXPECT_EQ(r.exitCode, 0) << r.output;
  EXPECT_NE(r.output.find("[Quorvane] warn  Audio device unavailable - running without sound\n"), std::string::npos)
      << r.output;
  EXPECT_NE(r.output.find("[Quorvane] warn  Audio: no output device named like \"Quest\"\n"), std::string::npos)
      << r.output;
  EXPECT_NE(r.output.find("Timed out after 1 s"), std::string::npos) << r.output;
}

}  // namespace
}  // namespace qv
