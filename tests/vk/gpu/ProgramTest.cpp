// The program with "--vulkan" as a player runs it: a level's screenshot beside OpenGL's, and a
// machine without a usable driver.
#include <gtest/gtest.h>

#include <filesystem>
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "render/core/Texture.h"
#include "tests/support/GltfWriter.h"
#include "tests/support/RunProgram.h"
#include "tests/support/ShowcaseLevel.h"
#include "tests/support/TempDir.h"

namespace qv {
namespace {

// A floor, two boxes and a sun, seen from the player's start. Zenith, horizon and ground share
// their colour: the gradient sky the Vulkan renderer draws is then the flat colour the OpenGL one
// clears to until its sky pass exists.
std::filesystem::path WriteBoxesLevel(const std::filesystem::path& dir) {
  using nlohmann::json;
  test::GltfWriter w;
  // Each call adds one material to the writer's document and returns its index, which the boxes
  // below take as their material.
  auto material = [&](std::vector<float> colour, float metallic, float roughness) {
    return w.Append("materials",
                    {{"pbrMetallicRoughness",
                      {{"baseColorFactor", colour}, {"metallicFactor", metallic}, {"roughnessFactor", roughness}}}});
  };
  // The y sizes match the y offsets of the nodes below (0.1 and -0.1, 0.6 and 0.6, 0.9 and 0.9).
  // Taken as half extents, they put the floor's top and both boxes' undersides at y = 0, so change
  // a size and its offset together.
  const int floor = test::AddShowcaseBox(w, 8.0f, 0.1f, 8.0f, material({0.55f, 0.55f, 0.5f, 1.0f}, 0.0f, 0.7f));
  const int red = test::AddShowcaseBox(w, 0.6f, 0.6f, 0.6f, material({0.8f, 0.1f, 0.08f, 1.0f}, 0.0f, 0.5f));
  const int gold = test::AddShowcaseBox(w, 0.5f, 0.9f, 0.5f, material({0.9f, 0.7f, 0.2f, 1.0f}, 1.0f, 0.35f));
  // The Sun node refers to this light by its index, 0, so another light has to go after it or the
  // node's number must change.
  w.doc["extensions"]["KHR_lights_punctual"]["lights"] =
      json::array({{{"type", "directional"}, {"intensity", 3}, {"color", {1, 0.95, 0.85}}}});
  w.doc["extensionsUsed"] = {"KHR_lights_punctual"};
  w.AddNode({{"name", "Floor"}, {"mesh", floor}, {"translation", {0, -0.1, 0}}});
  // The quaternion is x, y, z, w as glTF stores it: about 45 degrees around y, which shows the
  // camera two sides of the box.
  w.AddNode({{"name", "Red"}, {"mesh", red}, {"translation", {-1.2, 0.6, 0}}, {"rotation", {0, 0.38, 0, 0.92}}});
  w.AddNode({{"name", "Gold"}, {"mesh", gold}, {"translation", {1.3, 0.9, -1.0}}});
  // A glTF directional light shines along its node's -Z. This rotation turns that to about (-0.34,
  // -0.79, -0.51): down, and away from the start at z = 5, so the faces towards the player are
  // lit.
  w.AddNode({{"name", "Sun"},
             {"rotation", {-0.42, 0.26, 0.13, 0.86}},
             {"extensions", {{"KHR_lights_punctual", {{"light", 0}}}}}});
  // A turn of -90 degrees about x takes the node's local +Y to world -Z, the direction from z = 5
  // towards the boxes at z = 0 and -1.
  w.AddNode({{"name", "Start"},
             {"translation", {0, 0, 5}},
             {"rotation", {-0.7071068, 0, 0, 0.7071068}},
             {"extras", {{"qv_player_start", 1}}}});
  w.doc["scenes"][0]["extras"] = {
      {"qv_sky_zenith", {0.7, 0.8, 0.92}}, {"qv_sky_horizon", {0.7, 0.8, 0.92}}, {"qv_ground", {0.7, 0.8, 0.92}}};
  return w.Write(dir / "boxes.glb", test::GltfWriter::Form::Glb);
}

// A decoded screenshot with four bytes a pixel, so channel c of pixel i is at rgba[i * 4 + c].
struct Picture {
  std::vector<uint8_t> rgba;
  int width = 0, height = 0;
};

// Runs the program on the level with one of the renderers and returns its decoded screenshot;
// `output` receives the run's log for the caller's own checks. The checks in here are EXPECTs
// because gtest's ASSERTs can't be used in a function that returns a value.
Picture Screenshot(const std::filesystem::path& level, const std::filesystem::path& dir, bool vulkan,
                   std::string& output) {
  // Each renderer gets its own settings folder and picture name, so the second run can't pick up
  // anything the first one left there.
  const std::filesystem::path appdata = dir / (vulkan ? "appdata-vk" : "appdata-gl");
  std::filesystem::create_directories(appdata / "Quorvane" / "Quorvane");
  // The temporary stream closes at the end of this statement, so the settings are on disk before
  // the program starts.
  std::ofstream(appdata / "Quorvane" / "Quorvane" / "settings.json")
      << R"({"graphics": {"ssao": false, "ssr": false, "bloom": false, "shadows": false, "volumetrics": false,)"
      << R"( "motion_blur": false, "dof": false}})";
  const std::string png = (dir / (vulkan ? "vk.png" : "gl.png")).string();
  std::vector<std::string> args = {level.string(), "--aa",     "off", "--size",       "320",
                                   "180",          "--frames", "60",  "--screenshot", png};
  // The flag is the only argument besides the picture's path that differs between the two runs.
  if (vulkan) args.insert(args.begin(), "--vulkan");
  test::ProgramResult run = test::RunProgram(test::BuiltProgram("quorvane-console"), args,
                                             {"QV_VK_VALIDATION=1", "APPDATA=" + appdata.string()});
  output = run.output;
  EXPECT_EQ(run.exitCode, 0) << run.output;
  EXPECT_NE(run.output.find("Saved screenshot " + png), std::string::npos) << run.output;
  std::ifstream file(png, std::ios::binary);
  // The extra parentheses around the first iterator keep this from being parsed as a function
  // declaration. A file that couldn't be opened gives an empty vector.
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  Picture picture;
  EXPECT_TRUE(DecodeImageRGBA8(bytes.data(), bytes.size(), picture.rgba, picture.width, picture.height));
  return picture;
}

TEST(VulkanProgram, TheLevelLooksAsItDoesWithOpenGl) {
  test::TempDir dir;
  const std::filesystem::path level = WriteBoxesLevel(dir.Path());
  std::string glLog, vkLog;
  const Picture gl = Screenshot(level, dir.Path(), false, glLog);
  const Picture vk = Screenshot(level, dir.Path(), true, vkLog);
  // This line has to be in the log for the next check to mean anything: without validation
  // running, there would be no messages to find. The two texts don't overlap, since only messages
  // have the colon straight after "validation".
  EXPECT_NE(vkLog.find("Vulkan validation on (with synchronization checks)"), std::string::npos) << vkLog;
  EXPECT_EQ(vkLog.find("Vulkan validation:"), std::string::npos) << vkLog;
  ASSERT_EQ(gl.width, 320);
  ASSERT_EQ(vk.width, 320);
  // Equal widths and equal byte counts mean equal heights too, so one index addresses the same
  // pixel in both pictures. These are ASSERTs because the loop below would otherwise read past the
  // smaller picture.
  ASSERT_EQ(gl.rgba.size(), vk.rgba.size());
  double sum[3] = {};
  size_t close = 0;
  const size_t pixels = gl.rgba.size() / 4;
  // Two measures are gathered: the summed difference of each colour channel, and the number of
  // pixels whose worst channel is within 16. Differences of 4, 17 and 2 make a worst of 17, so
  // that pixel isn't close. Alpha is left out.
  for (size_t i = 0; i < pixels; ++i) {
    int worst = 0;
    for (int c = 0; c < 3; ++c) {
      const int d = std::abs(int{gl.rgba[i * 4 + c]} - int{vk.rgba[i * 4 + c]});
      sum[c] += d;
      worst = std::max(worst, d);
    }
    if (worst <= 16) ++close;
  }
  // The mean catches a slight shift of the whole picture that no single pixel would show.
  for (int c = 0; c < 3; ++c) EXPECT_LE(sum[c] / pixels, 3.0) << "channel " << c;
  // Of 320 x 180 = 57600 pixels at least 57024 must be close, which leaves 576 for places such as
  // box edges where the renderers may differ more.
  EXPECT_GE(static_cast<double>(close) / pixels, 0.99);
  // Not a flat picture: the boxes and the lit floor are there.
  std::set<uint32_t> colours;
  // Every seventh pixel is enough, about 8200 of them. As 320 isn't a multiple of 7, the sampled
  // columns shift from row to row instead of forming stripes.
  for (size_t i = 0; i < pixels; i += 7) {
    colours.insert(uint32_t{vk.rgba[i * 4]} << 16 | uint32_t{vk.rgba[i * 4 + 1]} << 8 | vk.rgba[i * 4 + 2]);
  }
  EXPECT_GT(colours.size(), 50u);
}

// Broken level data: a lamp far past float range (an infinite position), a mirror scaled to
// nothing, an object whose scale is infinite, and a sky image that is not there.
TEST(VulkanProgram, BrokenLevelDataGivesOneWarningEachAndTheLevelRuns) {
  using nlohmann::json;
  test::TempDir dir;
  test::GltfWriter w;
  const int stone = w.Append("materials", {{"pbrMetallicRoughness", {{"baseColorFactor", {0.5, 0.5, 0.5, 1}}}}});
  const int floor = test::AddShowcaseBox(w, 5.0f, 0.1f, 5.0f, stone);
  const int plate = test::AddShowcaseBox(w, 1.0f, 1.0f, 0.02f, stone);
  w.doc["extensions"]["KHR_lights_punctual"]["lights"] = json::array({{{"type", "point"}, {"intensity", 50}}});
  w.doc["extensionsUsed"] = {"KHR_lights_punctual"};
  w.AddNode({{"name", "Floor"}, {"mesh", floor}, {"translation", {0, -0.1, 0}}});
  // Floats end near 3.4e38. The JSON number 1e39 is still finite as a double and becomes infinite
  // only once it is stored as a float.
  w.AddNode(
      {{"name", "FarLamp"}, {"translation", {1e39, 2, 0}}, {"extensions", {{"KHR_lights_punctual", {{"light", 0}}}}}});
  // With a scale of zero all corners of the plate fall on one point, so no plane or normal can be
  // derived from it.
  w.AddNode({{"name", "FlatMirror"},
             {"mesh", plate},
             {"translation", {0, 1, -2}},
             {"scale", {0, 0, 0}},
             {"extras", {{"qv_mirror", 1}, {"qv_body", "none"}}}});
  // Only the x scale is out of range; the position is finite, so the warning expected below is due
  // to the scale.
  w.AddNode({{"name", "HugeBox"},
             {"mesh", plate},
             {"translation", {1, 1, -2}},
             {"scale", {1e39, 1, 1}},
             {"extras", {{"qv_body", "none"}}}});
  w.AddNode({{"name", "Start"},
             {"translation", {0, 0, 4}},
             {"rotation", {-0.7071068, 0, 0, 0.7071068}},
             {"extras", {{"qv_player_start", 1}}}});
  // Nothing writes missing.hdr into the temporary folder, so loading it has to fail.
  w.doc["scenes"][0]["extras"] = {{"qv_sky_texture", "missing.hdr"}};
  const std::filesystem::path level = w.Write(dir.Path() / "broken.glb", test::GltfWriter::Form::Glb);
  const std::string png = (dir.Path() / "broken.png").string();
  // Mirrors are chosen with reflections on, whatever this GPU's first-run preset says.
  std::filesystem::create_directories(dir.Path() / "appdata" / "Quorvane" / "Quorvane");
  std::ofstream(dir.Path() / "appdata" / "Quorvane" / "Quorvane" / "settings.json") << R"({"graphics": {"ssr": true}})";
  test::ProgramResult run = test::RunProgram(test::BuiltProgram("quorvane-console"),
                                             {"--vulkan", level.string(), "--frames", "10", "--screenshot", png},
                                             {"QV_VK_VALIDATION=1", "APPDATA=" + (dir.Path() / "appdata").string()});
  EXPECT_EQ(run.exitCode, 0) << run.output;
  EXPECT_NE(run.output.find("Saved screenshot " + png), std::string::npos) << run.output;
  EXPECT_EQ(run.output.find("Vulkan validation:"), std::string::npos) << run.output;
  // Counts the occurrences of a text in the log. The search resumes one character after each hit,
  // so it ends when find returns npos.
  auto count = [&](const std::string& text) {
    size_t n = 0;
    for (size_t at = run.output.find(text); at != std::string::npos; at = run.output.find(text, at + 1)) ++n;
    return n;
  };
  // Exactly one of each: zero would mean the fault passed in silence, and a warning repeated every
  // frame would show up to ten times in this ten-frame run. The quoted node names tie each warning
  // to its own object.
  EXPECT_EQ(count("Could not load sky texture"), 1u) << run.output;
  EXPECT_EQ(count("\"FarLamp\" is a light with a non-finite"), 1u) << run.output;
  EXPECT_EQ(count("\"FlatMirror\" is a mirror without a plane"), 1u) << run.output;
  EXPECT_EQ(count("\"HugeBox\" has a non-finite transform"), 1u) << run.output;
}

// Auto exposure in a run of the built-in level: it starts on the level as it is lit (the
// brightness it adapts around), then the sun and the sky go dim, then far brighter. The script
// prints the exposure the frames were tone mapped with, as scripts see it with --vulkan.
TEST(VulkanProgram, AutoExposureRisesWhenTheLevelGoesDimAndFallsWhenItGoesBright) {
  test::TempDir dir;
  // Each branch prints before it changes the light, so a value belongs to the lighting set by the
  // branch before it. The exposure then has 90 frames to adapt, from 30 to 120 and from 120 to
  // 210. Both factors apply to the energy saved in frame 1, so the sun goes from 0.05 to 4 times
  // its original strength, not to 4 times the dim one.
  std::ofstream(dir.Path() / "exposure.lua") << R"(
local frames = 0
local sun, energy
function on_update()
  frames = frames + 1
  if frames == 1 then
    set_exposure{auto = true, bias = 0}
    camera.set(vec3(0, 1.7, 10), vec3(0, 1, 0))
    sun = find('Sun')
    energy = sun.light_energy
  elseif frames == 30 then
    print(string.format('exposure in the level view %.4f', render_stats().exposure))
    sun.light_energy = energy * 0.05
    set_sky{strength = 0.05}
  elseif frames == 120 then
    print(string.format('exposure in the dark view %.4f', render_stats().exposure))
    sun.light_energy = energy * 4
    set_sky{strength = 4}
  elseif frames == 210 then
    print(string.format('exposure in the bright view %.4f', render_stats().exposure))
    quit()
  end
end
)";
  std::filesystem::create_directories(dir.Path() / "appdata" / "Quorvane" / "Quorvane");
  std::ofstream(dir.Path() / "appdata" / "Quorvane" / "Quorvane" / "settings.json")
      << R"({"graphics": {"ssao": false, "ssr": false, "shadows": false, "volumetrics": false, "dof": false}})";
  // No frame count is passed: the script's quit() in frame 210 ends the run.
  test::ProgramResult run = test::RunProgram(
      test::BuiltProgram("quorvane-console"),
      {"--vulkan", "--size", "320", "180", "--script", (dir.Path() / "exposure.lua").string(), "--timeout", "240"},
      {"QV_VK_VALIDATION=1", "APPDATA=" + (dir.Path() / "appdata").string()}, {}, 300);
  EXPECT_EQ(run.exitCode, 0) << run.output;
  EXPECT_EQ(run.output.find("Vulkan validation:"), std::string::npos) << run.output;
  // Reads the number printed after a view's label: strtof stops at the first character that isn't
  // part of it. A view that was never printed gives NAN, which the ASSERT below turns into a
  // failure that shows the log.
  const auto exposure = [&](const std::string& view) {
    const std::string text = "exposure in the " + view + " view ";
    const size_t at = run.output.find(text);
    return at == std::string::npos ? NAN : std::strtof(run.output.c_str() + at + text.size(), nullptr);
  };
  const float level = exposure("level"), dark = exposure("dark"), bright = exposure("bright");
  ASSERT_TRUE(std::isfinite(level) && std::isfinite(dark) && std::isfinite(bright)) << run.output;
  // With a bias of 0 the target is 2^0 = 1, so 0.9 to 1.1 passes.
  EXPECT_NEAR(level, 1.0f, 0.1f) << "2^bias, around the brightness it started with";
  // The limits are relative to the measured start: at 1.0 the dark view must exceed 1.5 and the
  // bright one stay below 0.8.
  EXPECT_GT(dark, 1.5f * level) << "a dim level is brought up";
  EXPECT_LT(bright, 0.8f * level) << "a bright one is brought down";
}

// The run's last screenshot is encoded while the renderer and the device shut down: the run still
// ends with the file written, or with the reason it could not be.
TEST(VulkanProgram, TheLastScreenshotIsWrittenOrItsFailureLoggedBeforeTheRunEnds) {
  test::TempDir dir;
  struct Row {
    std::string png;
    std::string logged;
    bool written;
  };
  const std::string shot = (dir.Path() / "last.png").string();
  // The folder "missing" is never created, so the file can't be opened for writing.
  const std::string unwritable = (dir.Path() / "missing" / "last.png").string();
  // The expected texts include the log level and the newline after the path, so a line cut short
  // by the shutdown doesn't match.
  for (const Row& row : {Row{shot, "[Quorvane] info  Saved screenshot " + shot + "\n", true},
                         Row{unwritable, "[Quorvane] error Could not write " + unwritable + "\n", false}}) {
    test::ProgramResult run = test::RunProgram(
        test::BuiltProgram("quorvane-console"),
        {"--vulkan", "--frames", "2", "--size", "96", "54", "--timeout", "60", "--screenshot", row.png},
        {"APPDATA=" + (dir.Path() / "appdata").string()});
    // A screenshot that couldn't be written is logged as an error but doesn't change the exit
    // code.
    EXPECT_EQ(run.exitCode, 0) << run.output;
    EXPECT_NE(run.output.find(row.logged), std::string::npos) << run.output;
    EXPECT_EQ(std::filesystem::exists(row.png), row.written) << row.png;
  }
  // That the file exists doesn't show that the encoder finished; decoding it to the requested 96 x
  // 54 does.
  std::ifstream file(shot, std::ios::binary);
  const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  std::vector<uint8_t> rgba;
  int width = 0, height = 0;
  ASSERT_TRUE(DecodeImageRGBA8(bytes.data(), bytes.size(), rgba, width, height));
  EXPECT_EQ(width, 96);
  EXPECT_EQ(height, 54);
}

TEST(VulkanProgram, AMissingDriverEndsTheRunWithTheVulkanMessage) {
  test::TempDir dir;
  // Should Vulkan start after all, this script ends the run at once, and the exit code check
  // reports it.
  std::ofstream(dir.Path() / "quit.lua") << "quit()\n";
  // VK_ICD_FILENAMES replaces the Vulkan loader's own search for drivers. With a path that doesn't
  // exist it finds none, so instance creation fails even on a machine with a working driver.
  test::ProgramResult run =
      test::RunProgram(test::BuiltProgram("quorvane-console"),
                       {"--vulkan", "--script", (dir.Path() / "quit.lua").string(), "--timeout", "20"},
                       {"VK_ICD_FILENAMES=/nonexistent/icd.json", "APPDATA=" + (dir.Path() / "appdata").string()});
  EXPECT_EQ(run.exitCode, 1) << run.output;
  // The text stops at the bracket, so the test doesn't depend on which error the loader returns.
  EXPECT_NE(run.output.find("[Quorvane] error Vulkan: vkCreateInstance failed ("), std::string::npos) << run.output;
  EXPECT_NE(run.output.find("The game couldn't start Vulkan on this PC's graphics card or driver"), std::string::npos)
      << run.output;
}

}  // namespace
}  // namespace qv
