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
#include "tests/support/KeepRun.h"
#include "tests/support/RunProgram.h"
#include "tests/support/TempDir.h"

namespace qv {
namespace {

test::ProgramResult RunConsole(const std::vector<std::string>& args, const test::TempDir& data) {
  return test::RunGame(data.Path().string(), args, {}, 60);
}

/// A unit cube (24 vertices with normals) in a plain material of colour (r, g, b); returns the mesh.
int AddCube(test::GltfWriter& w, float r, float g, float b) {
  const int material =
      w.Append("materials", {{"pbrMetallicRoughness", {{"baseColorFactor", {r, g, b, 1.0}}, {"metallicFactor", 0.0}}}});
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

/// A grey floor 30 m across and a player start 4 m south of the origin.
void AddFloorAndStart(test::GltfWriter& w) {
  w.AddNode({{"name", "Floor"},
             {"mesh", AddCube(w, 0.5f, 0.5f, 0.5f)},
             {"translation", {0, -0.1, 0}},
             {"scale", {30, 0.2, 30}}});
  w.AddNode({{"name", "PlayerStart"}, {"translation", {0, 0, 4}}, {"extras", {{"qv_player_start", true}}}});
}

/// A floor, a player start and a replicated red crate falling from 3 m, in a sunny level.
std::string WriteCrateLevel(const test::TempDir& dir) {
  test::GltfWriter w;
  AddFloorAndStart(w);
  const int crate = AddCube(w, 0.9f, 0.08f, 0.05f);
  w.AddNode({{"name", "Crate"},
             {"mesh", crate},
             {"translation", {0, 3, 0}},
             {"extras", {{"qv_body", "dynamic"}, {"qv_shape", "box"}, {"qv_replicate", true}}}});
  return w.Write(dir / "level.gltf", test::GltfWriter::Form::GltfWithBin).string();
}

/// A floor, a player start and, 3 m in front of it, a replicated breakable crate of eight
/// hidden pieces whose "on_break" prints. Both peers load the same file, so the crate has the
/// same network id on both.
std::string WriteBreakableCrateLevel(const test::TempDir& dir) {
  test::GltfWriter w;
  AddFloorAndStart(w);
  const int crate = AddCube(w, 0.7f, 0.45f, 0.2f);
  const int chip = AddCube(w, 0.9f, 0.6f, 0.3f);
  nlohmann::json pieces = nlohmann::json::array();
  for (float x : {-0.25f, 0.25f}) {
    for (float y : {-0.25f, 0.25f}) {
      for (float z : {-0.25f, 0.25f}) {
        pieces.push_back(w.AddNode({{"name", "CratePiece"},
                                    {"mesh", chip},
                                    {"translation", {x, y, z}},
                                    {"scale", {0.48, 0.48, 0.48}},
                                    {"extras", {{"qv_piece", true}, {"qv_body", "none"}, {"qv_visible", false}}}},
                                   false));
      }
    }
  }
  w.AddNode({{"name", "Crate"},
             {"mesh", crate},
             {"translation", {0, 0.5, 1}},
             {"children", pieces},
             {"extras",
              {{"qv_body", "dynamic"},
               {"qv_shape", "box"},
               {"qv_mass", 10},
               {"qv_replicate", true},
               {"qv_breakable", true},
               {"qv_break_lifetime", 0},
               {"qv_script", "function on_break(self) print('on_break: ' .. self.name) end\n"},
               {"qv_script_name", "Crate"}}}});
  return w.Write(dir / "level.gltf", test::GltfWriter::Form::GltfWithBin).string();
}

/// Waits (at most a minute) until the host whose data folder is `hostData` listens, as its log
/// says (a run with a script logs under "Quorvane Tests"): a client started earlier may give up
/// or take its pictures before there is a host.
void WaitUntilHosting(const test::TempDir& hostData) {
  for (int i = 0; i < 600; ++i) {
    for (const char* game : {"Quorvane", "Quorvane Tests"}) {
      const std::filesystem::path log = hostData.Path() / "Quorvane" / game / "log.txt";
      if (std::filesystem::exists(log) &&
          test::TempDir::Read(log).find("Multiplayer: hosting on port") != std::string::npos)
        return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

void ExpectLine(const test::ProgramResult& run, const std::string& line) {
  EXPECT_NE(run.output.find("[Quorvane] info  " + line + "\n"), std::string::npos) << "missing \"" << line << "\" in:\n"
                                                                                   << run.output;
}

TEST(NetProgram, ASecondProcessJoinsTheHostAndLeavesAgain) {
  const std::string port = std::to_string(test::FreeUdpPort());
  test::TempDir hostData, clientData;
  // Each side's script hears the other through the network hooks. The client leaves 30 frames
  // after it has joined and the host ends when it has left, so neither run depends on how long
  // start-up takes on a loaded machine; their time-outs only stop a run that went wrong.
  hostData.Write("host.lua",
                 "function on_player_joined(id) print('hook joined', id) end\n"
                 "function on_player_left(id) print('hook left', id) quit() end\n");
  clientData.Write("client.lua",
                   "local frames\n"
                   "function on_connected(id) print('hook connected', id) frames = 0 end\n"
                   "function on_update() if frames then frames = frames + 1 if frames == 30 then quit() end end end\n");
  auto host = std::async(std::launch::async, [&] {
    return test::RunGame(hostData.Path().string(),
                         {"--host", port, "--timeout", "120", "--script", "host.lua", "--size", "320", "180"}, {}, 150);
  });
  WaitUntilHosting(hostData);
  auto client = test::RunGame(
      clientData.Path().string(),
      {"--join", "127.0.0.1:" + port, "--timeout", "100", "--script", "client.lua", "--size", "320", "180"}, {}, 130);
  auto hostRun = host.get();

  for (const auto* run : {&hostRun, &client}) EXPECT_EQ(run->exitCode, 0) << run->output;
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
  // listens, or that many frames could pass before there is a host to join.
  WaitUntilHosting(hostData);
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

// Both peers print the crate's pieces once it has broken, how many are shown and how far they
// flew from where the crate stood, and take a screenshot of them.
const char* kPiecesReport = R"(
local crate = find('Crate')
local origin = crate.position
local reported = false
function report_pieces(shot)
  if reported or not crate.broken then return end
  reported = true
  local shown, spread = 0, 0
  for _, piece in ipairs(find_all('CratePiece')) do
    if piece.visible then shown = shown + 1 end
    spread = spread + piece.position:distance(origin)
  end
  print('pieces shown', shown)
  print('pieces spread', spread / 8)
  screenshot(shot)
end
)";

// The client asks for a gentle break (its copy of the replicated crate must not break by
// itself); the host breaks the crate and replicates the break, and both show the eight pieces
// scattered on the floor.
TEST(NetProgram, AClientsBreakApartBreaksTheReplicatedCrateOnBothPeers) {
  const std::string port = std::to_string(test::FreeUdpPort());
  test::TempDir hostData, clientData;
  const std::string hostLevel = WriteBreakableCrateLevel(hostData);
  const std::string clientLevel = WriteBreakableCrateLevel(clientData);
  // The host ends when the client has left, after seeing the pieces.
  hostData.Write("host.lua", std::string(kPiecesReport) + R"(
local waited = 0
function on_update()
  if crate.broken and waited < 30 then waited = waited + 1 elseif waited >= 30 then report_pieces('host.png') end
end
function on_player_left(id)
  report_pieces('host.png')
  print('left', id)
  quit()
end
)");
  clientData.Write("client.lua", std::string(kPiecesReport) + R"(
local connected, frames, asked, waited = false, 0, false, 0
function on_connected(id) connected = true end
function on_update()
  if not connected then return end
  frames = frames + 1
  if frames == 30 then
    print('asked', crate:break_apart(crate.position, 5))
    asked = true
  elseif asked and crate.broken then
    waited = waited + 1
    if waited == 30 then report_pieces('client.png') end
    if waited == 32 then quit() end
  end
end
)");
  // Looking down at the crate from 3 m to the side; a screenshot run leaves the statistics out of
  // the pictures (its fixed frame step changes nothing here), and the scripts quit long before
  // its last frame.
  const std::vector<std::string> window = {"--size", "320", "180",          "--camera", "3",        "2.5",   "4",
                                           "-135",   "-25", "--screenshot", "last.png", "--frames", "100000"};
  auto host = std::async(std::launch::async, [&] {
    std::vector<std::string> args = {hostLevel, "--host", port, "--script", "host.lua", "--timeout", "120"};
    args.insert(args.end(), window.begin(), window.end());
    return test::RunGame(hostData.Path().string(), args, {}, 150);
  });
  WaitUntilHosting(hostData);
  std::vector<std::string> args = {clientLevel, "--join", "127.0.0.1:" + port, "--script", "client.lua",
                                   "--timeout", "100"};
  args.insert(args.end(), window.begin(), window.end());
  auto client = test::RunGame(clientData.Path().string(), args, {}, 130);
  auto hostRun = host.get();
  test::KeepRun(hostData, hostRun.output, "host");
  test::KeepRun(clientData, client.output, "client");

  for (const auto* run : {&hostRun, &client}) {
    EXPECT_EQ(run->exitCode, 0) << run->output;
    EXPECT_NE(run->output.find("lua: on_break: Crate\n"), std::string::npos) << run->output;
    EXPECT_NE(run->output.find("lua: pieces shown  8\n"), std::string::npos) << run->output;
    EXPECT_EQ(run->output.find("has no pieces"), std::string::npos) << run->output;
  }
  EXPECT_NE(client.output.find("lua: asked  true\n"), std::string::npos) << client.output;
  EXPECT_NE(hostRun.output.find("lua: left  2\n"), std::string::npos) << hostRun.output;
  // The pieces flew apart on both peers (each crate piece starts 0.43 m from the centre).
  for (const auto* run : {&hostRun, &client})
    EXPECT_GT(test::PrintedNumber(run->output, "pieces spread"), 0.6) << run->output;
}

}  // namespace
}  // namespace qv
