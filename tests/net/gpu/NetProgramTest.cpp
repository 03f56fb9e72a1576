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
  EXPECT_NE(run.output.find("[Quorvane] info  " + line + "\n"), std::string::npos) << "missing \"" << line << "\" in:\n"
                                                                                   << run.output;
}

TEST(NetProgram, ASecondProcessJoinsTheHostAndLeavesAgain) {
  const std::string port = std::to_string(test::FreeUdpPort());
  test::TempDir hostData, clientData;
  // Generous run times: under a loaded machine start-up takes seconds. The client's transport
  // retries its connection while the host is still starting, and the client must leave before
  // the host ends.
  // Each side's script hears the other through the network hooks.
  hostData.Write("host.lua",
                 "function on_player_joined(id) print('hook joined', id) end\n"
                 "function on_player_left(id) print('hook left', id) end\n");
  clientData.Write("client.lua", "function on_connected(id) print('hook connected', id) end\n");
  auto host = std::async(std::launch::async, [&] {
    return RunConsole({"--host", port, "--timeout", "30", "--script", "host.lua"}, hostData);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  auto client = RunConsole({"--join", "127.0.0.1:" + port, "--timeout", "15", "--script", "client.lua"}, clientData);
  auto hostRun = host.get();

  // Both runs end by their time-outs (their scripts do not quit); they must end by themselves.
  for (const auto* run : {&hostRun, &client}) {
    EXPECT_FALSE(run->timedOut) << run->output;
    EXPECT_EQ(run->signal, 0) << run->output;
  }
  ExpectLine(hostRun, "Multiplayer: hosting on port " + port);
  ExpectLine(hostRun, "Multiplayer: player 2 joined");
  ExpectLine(hostRun, "Multiplayer: player 2 left");
  ExpectLine(client, "Multiplayer: joining 127.0.0.1:" + port);
  for (const char* line : {"lua: hook joined  2", "lua: hook left  2"}) {
    EXPECT_NE(hostRun.output.find(line), std::string::npos) << line << "\n" << hostRun.output;
  }
  EXPECT_NE(client.output.find("lua: hook connected  2"), std::string::npos) << client.output;
  EXPECT_NE(client.output.find("[Quorvane] info  Multiplayer: joined as player 2 (host's level: "), std::string::npos)
      << client.output;
}

}  // namespace
}  // namespace qv
