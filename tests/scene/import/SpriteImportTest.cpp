// Sprites from "qv_sprite" nodes: every key's reading, and the sheet image read once per path.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <climits>
#include <fstream>

#include "render/GlObjects.h"
#include "scene/Scene.h"
#include "scene/import/NodeProperties.h"
#include "scene/import/SceneLoading.h"
#include "tests/support/CaptureStderr.h"
#include "tests/support/GltfWriter.h"
#include "tests/support/TempDir.h"

namespace qv {
namespace {

using nlohmann::json;

// Reads a sprite for the checks that only look at its fields; the image name ReadSprite hands back
// separately is dropped. These tests cover ReadSprite by itself first, then the path through
// LoadLevel, where the named image is opened and shared.
Sprite Read(const json& extras) {
  std::string image;
  return ReadSprite(CustomProperties(extras, "/lv"), image);
}

TEST(SpriteImport, EveryKeyIsReadByItsRule) {
  std::string image;
  // Each key gets a value different from its default, so a key that is ignored or lands in the
  // wrong field shows up below.
  const Sprite s = ReadSprite(CustomProperties(json{{"qv_sprite_image", "fire.png"},
                                                    {"qv_sprite_size", {2, 0.5}},
                                                    {"qv_sprite_center", {1, 2, 3}},
                                                    {"qv_sprite_axis", "z"},
                                                    {"qv_sprite_color", {0.5, 0.25, true, 0, 9}},
                                                    {"qv_sprite_brightness", 3},
                                                    {"qv_sprite_grid", {4, 2}},
                                                    {"qv_sprite_first", 3},
                                                    {"qv_sprite_count", 5},
                                                    {"qv_sprite_fps", 12.5},
                                                    {"qv_sprite_loop", false},
                                                    {"qv_sprite_play", 0},
                                                    {"qv_sprite_layer", -2},
                                                    {"qv_sprite_order", 7},
                                                    {"qv_sprite_pixelated", true},
                                                    {"qv_sprite_lit", 1},
                                                    {"qv_sprite_cutout", true},
                                                    {"qv_sprite_flip_x", true},
                                                    {"qv_sprite_flip_y", true},
                                                    {"qv_visible", false}},
                                               "/lv"),
                              image);
  // The name comes back as written although a folder was given. The full path appears only in the
  // loading test, in the warnings.
  EXPECT_EQ(image, "fire.png");
  EXPECT_EQ(s.size, glm::vec2(2, 0.5f));
  // A point turns from Z-up to Y-up as (x, y, z) to (x, z, -y), so {1, 2, 3} becomes (1, 3, -2).
  EXPECT_EQ(s.center, glm::vec3(1, 3, -2)) << "Z-up";
  EXPECT_EQ(s.rightAxis, glm::vec3(1, 0, 0));
  // With axis "z" the sprite lies flat: its up direction is the maker's +Y, which the same turn
  // makes (0, 0, -1).
  EXPECT_EQ(s.upAxis, glm::vec3(0, 0, -1));
  // The first four numbers are the colour, with true counting as 1; the fifth is ignored.
  EXPECT_EQ(s.color, glm::vec4(0.5f, 0.25f, 1, 0));
  EXPECT_EQ(s.brightness, 3.0f);
  EXPECT_EQ(s.grid, glm::ivec2(4, 2));
  // Frames are counted from 1 in the property and from 0 in the sprite, so 3 becomes 2. The
  // current frame has to start there as well.
  EXPECT_EQ(s.firstFrame, 2);
  EXPECT_EQ(s.currentFrame, 2);
  EXPECT_EQ(s.frameCount, 5);
  EXPECT_EQ(s.fps, 12.5f);
  // The three are joined with "or", so a single one left true fails the check. Visibility uses the
  // general qv_visible key, not a sprite key.
  EXPECT_FALSE(s.loop || s.playing || s.visible);
  EXPECT_EQ(s.layer, -2);
  EXPECT_EQ(s.order, 7);
  EXPECT_TRUE(s.pixelated && s.lit && s.cutout && s.flipX && s.flipY);
  EXPECT_EQ(s.frameTime, 0.0f);

  // Without any keys the sprite is one still frame, upright, white, one unit in size and visible.
  const Sprite d = Read(json::object());
  EXPECT_EQ(d.size, glm::vec2(1));
  EXPECT_EQ(d.rightAxis, glm::vec3(1, 0, 0));
  EXPECT_EQ(d.upAxis, glm::vec3(0, 1, 0));
  EXPECT_EQ(d.color, glm::vec4(1));
  EXPECT_EQ(d.grid, glm::ivec2(1));
  EXPECT_EQ(d.firstFrame, 0);
  EXPECT_EQ(d.frameCount, 1);
  EXPECT_EQ(d.fps, 0.0f);
  EXPECT_TRUE(d.loop && d.playing && d.visible);
}

TEST(SpriteImport, OddValuesAreKeptUsable) {
  // Each row carries its own check because the rows look at different fields. Limits apply per
  // number: grid {0.5, 3.9} gives (1, 3) and {1e30, -1e30} gives (4096, 1). An unreadable entry
  // instead drops the whole list, so size {1e39, 2} gives (1, 1). INT_MIN is there because taking
  // 1 from it would overflow an int.
  const struct {
    json extras;
    std::function<void(const Sprite&)> check;
  } rows[] = {
      {{{"qv_sprite_first", 0}}, [](const Sprite& s) { EXPECT_EQ(s.firstFrame, 0); }},
      {{{"qv_sprite_first", -1}}, [](const Sprite& s) { EXPECT_EQ(s.firstFrame, 0); }},
      {{{"qv_sprite_first", INT_MIN}}, [](const Sprite& s) { EXPECT_EQ(s.firstFrame, 0); }},
      {{{"qv_sprite_first", 3}}, [](const Sprite& s) { EXPECT_EQ(s.currentFrame, 2); }},
      {{{"qv_sprite_grid", {0.5, 3.9}}}, [](const Sprite& s) { EXPECT_EQ(s.grid, glm::ivec2(1, 3)); }},
      {{{"qv_sprite_grid", {1e30, -1e30}}}, [](const Sprite& s) { EXPECT_EQ(s.grid, glm::ivec2(4096, 1)); }},
      {{{"qv_sprite_size", {0, -2}}}, [](const Sprite& s) { EXPECT_EQ(s.size, glm::vec2(0.0001f)); }},
      {{{"qv_sprite_axis", "X"}}, [](const Sprite& s) { EXPECT_EQ(s.rightAxis, glm::vec3(1, 0, 0)); }},
      {{{"qv_sprite_axis", "x"}}, [](const Sprite& s) { EXPECT_EQ(s.rightAxis, glm::vec3(0, 0, -1)); }},
      {{{"qv_sprite_color", {0.1, 0.2, 0.3}}}, [](const Sprite& s) { EXPECT_EQ(s.color, glm::vec4(1)); }},
      {{{"qv_sprite_color", {0.1, "red", 0.3, 1}}}, [](const Sprite& s) { EXPECT_EQ(s.color, glm::vec4(1)); }},
      {{{"qv_sprite_count", -4}}, [](const Sprite& s) { EXPECT_EQ(s.frameCount, 1); }},
      {{{"qv_sprite_fps", 1e39}}, [](const Sprite& s) { EXPECT_EQ(s.fps, 0.0f); }},  // beyond a float: absent
      {{{"qv_sprite_size", {1e39, 2}}}, [](const Sprite& s) { EXPECT_EQ(s.size, glm::vec2(1)); }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.extras.dump());
    row.check(Read(row.extras));
  }
}

TEST(SpriteImport, ASheetImageIsReadOncePerPathAndAMissingOneWarnsOnce) {
  // Switched off before the level loads; the image pointers and sizes are still expected to be
  // filled in below.
  SetGlObjectsEnabled(false);
  test::TempDir dir;
  test::GltfWriter w;
  const std::vector<uint8_t> png = test::TinyPng();
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before the level is loaded.
  std::ofstream(dir / "sheet.png", std::ios::binary)
      .write(reinterpret_cast<const char*>(png.data()), static_cast<std::streamsize>(png.size()));
  // Opening a pipe that has no writer for reading normally blocks, so a loader that tried it would
  // hang here instead of reporting a missing image.
  ASSERT_EQ(mkfifo((dir / "pipe.png").c_str(), 0600), 0);
  const int mesh = w.AddTriangles({0, 0, 0, 1, 0, 0, 0, 1, 0}, {0, 1, 2});
  w.AddNode({{"name", "A"}, {"extras", {{"qv_sprite", true}, {"qv_sprite_image", "sheet.png"}}}});
  // B has both a mesh and the sprite mark, given as 1 instead of true, to show that the mark wins
  // over the mesh.
  w.AddNode({{"name", "B"}, {"mesh", mesh}, {"extras", {{"qv_sprite", 1}, {"qv_sprite_image", "sheet.png"}}}});
  w.AddNode(
      {{"name", "Lost1"}, {"extras", {{"qv_sprite", true}, {"qv_sprite_image", "lost.png"}, {"qv_sprite_first", 4}}}});
  w.AddNode({{"name", "Lost2"}, {"extras", {{"qv_sprite", true}, {"qv_sprite_image", "lost.png"}}}});
  w.AddNode({{"name", "Pipe"}, {"extras", {{"qv_sprite", true}, {"qv_sprite_image", "pipe.png"}}}});
  w.AddNode({{"name", "Plain"}, {"mesh", mesh}});
  const std::string path = w.Write(dir / "level.gltf", test::GltfWriter::Form::GltfWithBin).string();

  Scene scene;
  // Capturing has to start before LoadLevel, or the warnings counted below would be missed.
  test::CaptureStderr err;
  ASSERT_TRUE(LoadLevel(scene, path));
  const std::string log = err.Text();
  const auto sprite = [&](const char* name) { return scene.registry.TryGet<Sprite>(scene.FindEntity(name)); };
  // Stops the test if a sprite is missing, because the checks below dereference these pointers.
  ASSERT_TRUE(sprite("A") && sprite("B") && sprite("Lost1") && sprite("Lost2") && sprite("Pipe"));
  EXPECT_FALSE(sprite("Plain"));
  EXPECT_FALSE(scene.registry.AllOf<MeshRenderer>(scene.FindEntity("B"))) << "a sprite instead of its mesh";
  ASSERT_NE(sprite("A")->image, nullptr);
  // Comparing the pointers proves that A and B share one image; two equal copies would fail.
  EXPECT_EQ(sprite("A")->image, sprite("B")->image) << "one texture per path";
  EXPECT_EQ(sprite("A")->imageSize, glm::ivec2(2, 2));
  EXPECT_EQ(sprite("Lost1")->image, nullptr);
  // A sprite without an image keeps a size of 1 by 1, not 0.
  EXPECT_EQ(sprite("Lost1")->imageSize, glm::ivec2(1, 1));
  EXPECT_EQ(sprite("Lost1")->firstFrame, 3) << "the other keys still apply";

  const std::string lost = "Sprite image missing or unreadable: " + (dir / "lost.png").string();
  const std::size_t first = log.find(lost);
  EXPECT_NE(first, std::string::npos) << log;
  // The search resumes one character after the first hit, so only a second warning can match.
  // Lost1 and Lost2 name the same file and must produce one line between them.
  EXPECT_EQ(log.find(lost, first + 1), std::string::npos) << "once per path";
  EXPECT_NE(log.find("Sprite image missing or unreadable: " + (dir / "pipe.png").string()), std::string::npos)
      << "a pipe is not read";
}

}  // namespace
}  // namespace qv
