// Two real program runs on loopback: one hosts, the other joins it.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "tests/net/NetTestSupport.h"
#include "tests/support/RunProgram.h"
#include "tests/support/TempDir.h"

namespace qv {
namespace {

test::ProgramResult RunConsole(const std::vector<std::string>& args, const test::TempDir& data) {
  return test::RunGame(data.Path().string(), args, {}, 60);
}

void ExpectLine(const test::ProgramResult& run, const std::string& line) {
  EXPECT_NE(run.output.find("[Quorvane] info  " + line + "\n"), std::string::npos)
      << "missing \"" << line << "\" in:\n" << run.output;
}

TEST(NetProgram, ASecondProcessJoinsTheHostAndLeavesAgain) {
  const std::string port = std::to_string(test::FreeUdpPort());
  test::TempDir hostData, clientData;
  // Generous run times: under a loaded machine start-up takes seconds. The client's transport
  // retries its connection while the host is still starting, and the client must leave before
  // the host ends.
  auto host = std::async(std::launch::async, [&] { return RunConsole({"--host", port, "--timeout", "30"}, hostData); });
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  auto client = RunConsole({"--join", "127.0.0.1:" + port, "--timeout", "15"}, clientData);
  auto hostRun = host.get();

  EXPECT_EQ(hostRun.exitCode, 0) << hostRun.output;
  EXPECT_EQ(client.exitCode, 0) << client.output;
  ExpectLine(hostRun, "Multiplayer: hosting on port " + port);
  ExpectLine(hostRun, "Multiplayer: player 2 joined");
  ExpectLine(hostRun, "Multiplayer: player 2 left");
  ExpectLine(client, "Multiplayer: joining 127.0.0.1:" + port);
  EXPECT_NE(client.output.find("[Quorvane] info  Multiplayer: joined as player 2 (host's level: "), std::string::npos)
      << client.output;
}

}  // namespace
}  // namespace qv
