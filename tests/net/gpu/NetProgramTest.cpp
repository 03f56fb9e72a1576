// Two real program runs on loopback: one hosts, the other joins it.
#include <gtest/gtest.h>
#include <stb_image.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <thread>

#include "tests/net/NetTestSupport.h"
#include "tests/support/GltfWriter.h"
#include "tests/support/RunProgram.h"
#include "tests/support/TempDir.h"

namespace qv {
namespace {

test::ProgramResult RunConsole(const std::vector<std::string>& args, const test::TempDir& data) {
  return test::RunGame(data.Path().string(), args, {}, 60);
}

/// A unit cube (24 vertices with normals) in `material`; returns the mesh.
int AddCube(test::GltfWriter& w, int material) {
  std::vector<float> positions, normals;
  std::vector<std::uint32_t> indices;
  for (int axis = 0; axis < 3; ++axis) {
    for (float side : {-1.0f, 1.0f}) {
      const auto base = static_cast<std::uint32_t>(positions.size() / 3);
      const int u = (axis + 1) % 3, v = (axis + 2) % 3;
      for (int corner = 0; corner < 4; ++corner) {
        float p[3];
        p[axis] = 0.5f * side;
        p[u] = (corner == 1 || corner == 2) ? 0.5f : -0.5f;
        p[v] = corner >= 2 ? 0.5f : -0.5f;
        float n[3] = {0, 0, 0};
        n[axis] = side;
        positions.insert(positions.end(), p, p + 3);
        normals.insert(normals.end(), n, n + 3);
      }
      // Counter-clockwise seen from outside.
      if (side > 0) {
        indices.insert(indices.end(), {base, base + 1, base + 2, base, base + 2, base + 3});
      } else {
        indices.insert(indices.end(), {base, base + 2, base + 1, base, base + 3, base + 2});
      }
    }
  }
  const int mesh = w.AddTriangles(positions, indices, material);
  w.doc["meshes"][mesh]["primitives"][0]["attributes"]["NORMAL"] = w.AddFloats(normals, "VEC3");
  return mesh;
}

/// A floor, a player start and a replicated red crate falling from 3 m, in a sunny level.
std::string WriteCrateLevel(const test::TempDir& dir) {
  test::GltfWriter w;
  const auto material = [&](float r, float g, float b) {
    return w.Append("materials",
                    {{"pbrMetallicRoughness", {{"baseColorFactor", {r, g, b, 1.0}}, {"metallicFactor", 0.0}}}});
  };
  const int floor = AddCube(w, material(0.5f, 0.5f, 0.5f));
  const int crate = AddCube(w, material(0.9f, 0.08f, 0.05f));
  w.AddNode({{"name", "Floor"}, {"mesh", floor}, {"translation", {0, -0.1, 0}}, {"scale", {30, 0.2, 30}}});
  w.AddNode({{"name", "PlayerStart"}, {"translation", {0, 0, 4}}, {"extras", {{"qv_player_start", true}}}});
  w.AddNode({{"name", "Crate"},
             {"mesh", crate},
             {"translation", {0, 3, 0}},
             {"extras", {{"qv_body", "dynamic"}, {"qv_shape", "box"}, {"qv_replicate", true}}}});
  return w.Write(dir / "level.gltf", test::GltfWriter::Form::GltfWithBin).string();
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

/// Pixels of a colour class in a screenshot and their mean row.
struct ColourArea {
  int pixels = 0;
  double meanRow = 0.0;
};

ColourArea Area(const std::string& png, bool (*test)(int r, int g, int b)) {
  int w = 0, h = 0, channels = 0;
  unsigned char* rgb = stbi_load(png.c_str(), &w, &h, &channels, 3);
  ColourArea area;
  if (!rgb) return area;
  double rows = 0.0;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const unsigned char* p = rgb + (static_cast<std::size_t>(y) * w + x) * 3;
      if (test(p[0], p[1], p[2])) {
        ++area.pixels;
        rows += y;
      }
    }
  }
  if (area.pixels) area.meanRow = rows / area.pixels / h;
  stbi_image_free(rgb);
  return area;
}

// The host's crate falls and rests on the floor; the client's copy is kinematic, so only the
// host's snapshots can bring it down. The host, seen from the client, is a blue capsule.
TEST(NetProgram, TheClientSeesTheHostsCrateComeToRestAndTheHostAsABlueCapsule) {
  const std::string port = std::to_string(test::FreeUdpPort());
  test::TempDir hostData, clientData;
  const std::string hostLevel = WriteCrateLevel(hostData);
  const std::string clientLevel = WriteCrateLevel(clientData);
  // Looking along -x from 7 m out, 2.5 m up, tilted down: the crate at the origin, the host's
  // player start 4 m to the left of it.
  const std::vector<std::string> camera = {"--camera", "7", "2.5", "2", "180", "-12"};
  auto host = std::async(std::launch::async, [&] {
    std::vector<std::string> args = {hostLevel, "--host", port, "--timeout", "50", "--size", "320", "180"};
    args.insert(args.end(), camera.begin(), camera.end());
    return RunConsole(args, hostData);
  });
  // The client's screenshot comes after a fixed number of frames: it starts once the host
  // listens (its log says so), or that many frames could pass before there is a host to join.
  const std::filesystem::path hostLog = hostData.Path() / "Quorvane" / "Quorvane" / "log.txt";
  for (int i = 0; i < 600; ++i) {
    if (std::filesystem::exists(hostLog) &&
        test::TempDir::Read(hostLog).find("Multiplayer: hosting on port") != std::string::npos)
      break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  std::vector<std::string> args = {clientLevel, "--join", "127.0.0.1:" + port, "--screenshot", "client.png",
                                   "--frames",  "300",    "--timeout",         "40",           "--size",
                                   "320",       "180"};
  args.insert(args.end(), camera.begin(), camera.end());
  auto client = RunConsole(args, clientData);
  auto hostRun = host.get();
  for (const auto* run : {&hostRun, &client}) {
    EXPECT_FALSE(run->timedOut) << run->output;
    EXPECT_EQ(run->signal, 0) << run->output;
  }
  ExpectLine(hostRun, "Multiplayer: player 2's body added");
  ExpectLine(client, "Multiplayer: player 1's body added");

  const std::string png = (clientData.Path() / "client.png").string();
  const ColourArea crate = Area(png, [](int r, int g, int b) { return r > 90 && r > 2 * g && r > 2 * b; });
  const ColourArea capsule = Area(png, [](int r, int g, int b) { return b > 90 && b > r + 40 && b > g + 10; });
  EXPECT_GT(crate.pixels, 30) << client.output;
  EXPECT_GT(capsule.pixels, 30) << client.output;
  // At rest the crate is below the camera's height: in the lower half of the picture.
  EXPECT_GT(crate.meanRow, 0.5);
}

}  // namespace
}  // namespace qv
