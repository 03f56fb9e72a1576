// The showcase level run as a player would, and meshes without texture coordinates on screen.
#include <gtest/gtest.h>

#include <stb_image.h>

#include "tests/support/RunProgram.h"
#include "tests/support/ShowcaseLevel.h"
#include "tests/support/TempDir.h"

namespace qv {
namespace {

// Moves on by one character after a match, so overlapping matches count too: "aa" is found twice
// in "aaa".
size_t Count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

TEST(ShowcaseProgram, EveryGroupComesAliveAndAnEditedScriptIsReportedOnce) {
  test::TempDir dir;
  std::string level = test::WriteShowcase(dir / "showcase").string();
  auto r = test::RunGame(dir.Path().string(), {level, "--timeout", "3", "--size", "320", "180"});
  EXPECT_EQ(r.exitCode, 0) << r.output;
  for (const std::string& line : {"Loaded " + level + ": 22 meshes, 3 lights, 0 animations, 1 scripts",
                                  std::string("lua: showcase scene script"), std::string("lua: door ready"),
                                  std::string("Scripts: 2 running"), std::string("Physics: 15 bodies, 1 vehicles")})
    EXPECT_NE(r.output.find(line), std::string::npos) << line << "\n" << r.output;
  // Straight after the export the script files match the copies in the level, so no warning may
  // appear yet.
  EXPECT_EQ(r.output.find("has changed since"), std::string::npos) << r.output;

  // Changes the script on disk without exporting the level again. The second run has to notice the
  // difference and still run the copy inside the level, which prints "door ready" and not "door
  // edited".
  dir.Write("showcase/scripts/door.lua", "print('door edited')\n");
  r = test::RunGame(dir.Path().string(), {level, "--timeout", "2", "--size", "320", "180"});
  std::string file = (dir / "showcase" / "scripts" / "door.lua").string();
  EXPECT_EQ(Count(r.output, file + " has changed since this file was exported"), 1u) << r.output;
  EXPECT_NE(r.output.find("lua: door ready"), std::string::npos) << r.output;  // the embedded copy runs
}

// A box without texture coordinates (with and without normals) in front of the camera shades in
// its material's red, not black.
TEST(ShowcaseProgram, AMeshWithoutTextureCoordinatesShowsItsMaterialColour) {
  for (bool normals : {true, false}) {
    test::GltfWriter w;
    int red = w.Append("materials", {{"pbrMetallicRoughness", {{"baseColorFactor", {0.8, 0.05, 0.05, 1}}}}});
    int box = test::AddShowcaseBox(w, 1, 1, 1, red, /*uvs=*/false);
    // Removes just the primitive's reference to the normals; their data stays in the buffer, so
    // the other accessors remain valid.
    if (!normals) w.doc["meshes"][box]["primitives"][0]["attributes"].erase("NORMAL");
    w.doc["extensions"]["KHR_lights_punctual"]["lights"] =
        nlohmann::json::array({{{"type", "directional"}, {"intensity", 3}}});
    w.AddNode({{"name", "Box"}, {"mesh", box}, {"rotation", {-0.2, 0.3, 0.1, 0.93}}});
    // glTF stores a rotation as x, y, z, w and shines a directional light along its node's -z
    // axis. This one turns about -45 degrees around x, so the light falls downwards and away from
    // the camera at z = 5, onto the sides of the box that the camera sees.
    w.AddNode({{"name", "Sun"},
               {"rotation", {-0.38, 0.0, 0.0, 0.92}},
               {"extensions", {{"KHR_lights_punctual", {{"light", 0}}}}}});
    test::TempDir dir;
    std::string level = w.Write(dir / "box.gltf", test::GltfWriter::Form::GltfWithBin).string();
    auto r = test::RunGame(dir.Path().string(), {level, "--screenshot", "box.png", "--frames", "3", "--size", "64",
                                                 "64", "--camera", "0", "0", "5", "-90", "0"});
    ASSERT_EQ(r.exitCode, 0) << r.output;
    int width = 0, height = 0, channels = 0;
    // The last argument asks for three channels, so a pixel takes 3 bytes whatever the file holds;
    // `channels` receives the file's own count and is no use for the offset below.
    unsigned char* pixels = stbi_load((dir / "box.png").c_str(), &width, &height, &channels, 3);
    ASSERT_NE(pixels, nullptr);
    // Rows follow one another without gaps: in a 64 x 64 image the centre is pixel 32 * 64 + 32 =
    // 2080, at byte 6240.
    const unsigned char* centre = pixels + (static_cast<size_t>(height / 2) * width + width / 2) * 3;
    // The values are copied out because `centre` points into the buffer that is freed next.
    int rch = centre[0], gch = centre[1], bch = centre[2];
    stbi_image_free(pixels);
    // The minimum of 40 rules out black. The two ratios below rule out grey or white, which would
    // pass on brightness alone.
    EXPECT_GT(rch, 40) << "normals " << normals << ": " << rch << " " << gch << " " << bch;
    EXPECT_GT(rch, 2 * gch) << "normals " << normals;
    EXPECT_GT(rch, 2 * bch) << "normals " << normals;
  }
}

}  // namespace
}  // namespace qv
