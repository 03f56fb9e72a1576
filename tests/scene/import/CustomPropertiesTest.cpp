// The custom-property reader and the scene's world settings read through it.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <optional>

#include "scene/import/CustomProperties.h"
#include "scene/import/NodeProperties.h"

namespace qv {
namespace {

using nlohmann::json;

// Two groups of tests share one pattern: JSON extras go into a CustomProperties object and typed
// reads come out. The first group calls the readers directly, where a missing key or a value of
// the wrong kind gives the caller's fallback instead of an error. The second goes through Read,
// which lets ReadWorldSettings overwrite a default-built WorldSettings, so whatever the extras
// leave unset or give in the wrong kind keeps its default. Directions and positions are turned
// from Z-up on the way, while colours are not.
constexpr float kFallback = -7.0f;

// One table over the value kinds: what each reader makes of the same JSON values. A dash in
// the expectation column means "the fallback".
TEST(CustomProperties, EveryKindTakesOnlyItsOwnValues) {
  // An empty optional, written {}, marks a reader that must return its fallback for that value.
  struct Row {
    json value;
    std::optional<float> number;
    std::optional<int> integer;
    std::optional<bool> boolean;
  };
  // A power of two this size is exact as a float, so Number can be compared for equality, yet it
  // exceeds the 32-bit range, so Int must fall back.
  const double big = 1099511627776.0;  // 2^40
  const std::vector<Row> rows = {
      {2, 2.0f, 2, true},
      {2.9, 2.9f, 2, true},
      {-2.9, -2.9f, -2, true},
      {0, 0.0f, 0, false},
      {0.25, 0.25f, 0, true},
      {true, 1.0f, 1, true},
      {false, 0.0f, 0, false},
      {"3", {}, {}, {}},
      {"false", {}, {}, {}},
      {json::array({1}), {}, {}, {}},
      {json::object(), {}, {}, {}},
      {nullptr, {}, {}, {}},
      // Not finite as a float, outside the 32-bit range: neither is a number or an int.
      {1e39, {}, {}, true},
      {-1e39, {}, {}, true},
      {big, big, {}, true},
      {int64_t(1) << 40, float(int64_t(1) << 40), {}, true},
      {-(int64_t(1) << 40), -float(int64_t(1) << 40), {}, true},
      {UINT64_MAX, float(UINT64_MAX), {}, true},
      {2147483647, 2147483647.0f, 2147483647, true},
      {-2147483648LL, -2147483648.0f, INT32_MIN, true},
  };
  for (const Row& row : rows) {
    json extras = {{"k", row.value}};
    CustomProperties p(extras);
    SCOPED_TRACE(row.value.dump());
    // No row expects a real reading of -7, so a returned -7 can only be the fallback.
    EXPECT_EQ(p.Number("k", kFallback), row.number.value_or(kFallback));
    EXPECT_EQ(p.Int("k", -7), row.integer.value_or(-7));
    // Bool is asked with both fallbacks because one alone could hide a mistake: the text "false"
    // must give true here and false on the next call, which shows that it was not parsed.
    EXPECT_EQ(p.Bool("k", true), row.boolean.value_or(true));
    EXPECT_EQ(p.Bool("k", false), row.boolean.value_or(false));
    // Text does not convert other kinds: the number 2 gives "fb", not "2".
    EXPECT_EQ(p.Text("k", "fb"), row.value.is_string() ? row.value.get<std::string>() : "fb");
    EXPECT_TRUE(p.Has("k"));
    // Keys are matched with their case.
    EXPECT_FALSE(p.Has("K"));
  }
}

TEST(CustomProperties, VectorsNeedEnoughNumbersAndZUpTurnsThem) {
  // Turning this fallback would give (9, 9, -9), so the ZUpTriple check below also shows that a
  // fallback is handed back as it is.
  const glm::vec3 fb(9, 9, 9);
  struct Row {
    json value;
    std::optional<glm::vec3> triple;
  };
  const std::vector<Row> rows = {
      {{1, 2, 3}, glm::vec3(1, 2, 3)},
      {{1, 2, 3, 4}, glm::vec3(1, 2, 3)},  // extra elements are ignored
      {{true, 0, 0.5}, glm::vec3(1, 0, 0.5)},
      {{1, 0.5}, {}},
      {{1, "a", 0}, {}},
      {{1, nullptr, 0}, {}},
      {{1e39, 0, 0}, {}},
      {"1 2 3", {}},
      {3, {}},
  };
  for (const Row& row : rows) {
    json extras = {{"v", row.value}};
    CustomProperties p(extras);
    SCOPED_TRACE(row.value.dump());
    // One unusable element rejects the whole vector: {1, "a", 0} gives (9, 9, 9), not a mix of
    // read and fallback components.
    EXPECT_EQ(p.Triple("v", fb), row.triple.value_or(fb));
    EXPECT_EQ(p.ZUpTriple("v", fb), row.triple ? FromZUp(*row.triple) : fb);
  }
  json extras = {{"pair", {4, 5}}, {"quad", {1, 2, 3, 4}}, {"short", {1, 2, 3}}};
  CustomProperties p(extras);
  EXPECT_EQ(p.Pair("pair", glm::vec2(0)), glm::vec2(4, 5));
  EXPECT_EQ(p.Quad("quad", glm::vec4(0)), glm::vec4(1, 2, 3, 4));
  // Three numbers are too few for a Quad, and the missing one is not padded.
  EXPECT_EQ(p.Quad("short", glm::vec4(8)), glm::vec4(8));
  // The turn maps (x, y, z) to (x, z, -y).
  EXPECT_EQ(FromZUp(glm::vec3(1, 2, 3)), glm::vec3(1, 3, -2));
}

TEST(CustomProperties, ExtrasThatAreNotAnObjectReadAsEmpty) {
  for (const json& extras : {json(nullptr), json("text"), json::array({1, 2}), json(4)}) {
    CustomProperties p(extras);
    EXPECT_FALSE(p.Has("qv_body"));
    EXPECT_EQ(p.Number("qv_mass", 3.0f), 3.0f);
    // Object() is still a JSON object here, so code that looks up keys in it needs no check of its
    // own.
    EXPECT_TRUE(p.Object().is_object());
  }
}

// Relative text is joined to the folder given to the constructor. A leading slash, a drive letter
// or a double backslash marks a path as absolute and leaves it untouched.
TEST(CustomProperties, PathsResolveAgainstTheFileFolder) {
  json extras = {{"rel", "sky/day.hdr"},         {"abs", "/opt/sky.hdr"}, {"drive", "C:\\sky.hdr"},
                 {"unc", "\\\\server\\sky.hdr"}, {"empty", ""},           {"number", 3}};
  CustomProperties p(extras, "/game/levels");
  EXPECT_EQ(p.Path("rel"), "/game/levels/sky/day.hdr");
  EXPECT_EQ(p.Path("abs"), "/opt/sky.hdr");
  EXPECT_EQ(p.Path("drive"), "C:\\sky.hdr");
  EXPECT_EQ(p.Path("unc"), "\\\\server\\sky.hdr");
  EXPECT_EQ(p.Path("empty"), "");
  // A value that is not text and a missing key both give an empty path, not the bare folder.
  EXPECT_EQ(p.Path("number"), "");
  EXPECT_EQ(p.Path("absent"), "");
}

// Settings start from their defaults on every call, so tests cannot affect one another. Script
// properties land in a local that is thrown away unless the caller passes a place for them.
WorldSettings Read(const json& extras, SceneScriptProperties* script = nullptr) {
  WorldSettings settings;
  SceneScriptProperties unused;
  ReadWorldSettings(CustomProperties(extras, "/game/levels"), settings, script ? *script : unused);
  return settings;
}

TEST(WorldSettingsProperties, DefaultsWithoutKeys) {
  WorldSettings read = Read(json::object());
  WorldSettings defaults;
  EXPECT_EQ(read.gravity, defaults.gravity);
  EXPECT_EQ(read.skyZenith, defaults.skyZenith);
  EXPECT_TRUE(read.filmicToneMapping);
  EXPECT_TRUE(read.playerEnabled);
  EXPECT_FALSE(read.fixedCamera);
  EXPECT_EQ(read.cameraTarget, glm::vec3(0, 0, -1));
  EXPECT_TRUE(read.streamCells.empty());
  EXPECT_EQ(read.lightmap, "");
}

TEST(WorldSettingsProperties, SwitchesAndSignsAsMakersTypeThem) {
  struct Row {
    json extras;
    std::function<void(const WorldSettings&)> check;
  };
  // Gravity is a strength whose sign is ignored: 9.81 and -9.81 both pull down, and true counts as
  // 1. Words such as "none" or "third" must match exactly, and a switch given as text keeps its
  // default.
  const std::vector<Row> rows = {
      {{{"qv_gravity", 9.81}}, [](auto& s) { EXPECT_FLOAT_EQ(s.gravity.y, -9.81f); }},
      {{{"qv_gravity", -9.81}}, [](auto& s) { EXPECT_FLOAT_EQ(s.gravity.y, -9.81f); }},
      {{{"qv_gravity", true}}, [](auto& s) { EXPECT_EQ(s.gravity, glm::vec3(0, -1, 0)); }},
      {{{"qv_gravity", 1e39}}, [](auto& s) { EXPECT_FLOAT_EQ(s.gravity.y, -9.81f); }},
      {{{"qv_tonemap", "standard"}}, [](auto& s) { EXPECT_FALSE(s.filmicToneMapping); }},
      {{{"qv_tonemap", "Standard"}}, [](auto& s) { EXPECT_TRUE(s.filmicToneMapping); }},
      {{{"qv_tonemap", 0}}, [](auto& s) { EXPECT_TRUE(s.filmicToneMapping); }},
      {{{"qv_player", "none"}}, [](auto& s) { EXPECT_FALSE(s.playerEnabled); }},
      {{{"qv_player", "None"}}, [](auto& s) { EXPECT_TRUE(s.playerEnabled); }},
      {{{"qv_player", 0}}, [](auto& s) { EXPECT_TRUE(s.playerEnabled); }},
      {{{"qv_player_view", "third"}}, [](auto& s) { EXPECT_TRUE(s.thirdPersonView); }},
      {{{"qv_player_view", "third_person"}}, [](auto& s) { EXPECT_FALSE(s.thirdPersonView); }},
      {{{"qv_view_switch", 0}}, [](auto& s) { EXPECT_FALSE(s.viewSwitchAllowed); }},
      {{{"qv_autoplay", 0}}, [](auto& s) { EXPECT_FALSE(s.autoplayClips); }},
      {{{"qv_autoplay", "false"}}, [](auto& s) { EXPECT_TRUE(s.autoplayClips); }},
      {{{"qv_sky_zenith", {1, 0.5}}}, [](auto& s) { EXPECT_EQ(s.skyZenith, WorldSettings().skyZenith); }},
      {{{"qv_sky_zenith", {1, "a", 0}}}, [](auto& s) { EXPECT_EQ(s.skyZenith, WorldSettings().skyZenith); }},
      // Colours are not directions: no Z-up turn.
      {{{"qv_sky_horizon", {0.1, 0.9, 0.2}}}, [](auto& s) { EXPECT_EQ(s.skyHorizon, glm::vec3(0.1f, 0.9f, 0.2f)); }},
      {{{"qv_sky_sun_dir", {1, 2, 3}}}, [](auto& s) { EXPECT_EQ(s.sunDirection, glm::vec3(1, 3, -2)); }},
      {{{"qv_sky_sun_dir", "up"}}, [](auto& s) { EXPECT_EQ(s.sunDirection, glm::vec3(0)); }},
      {{{"qv_exposure", 1e39}, {"qv_ambient", "1"}},
       [](auto& s) {
         // 1e39 does not fit a float and "1" is text, so both defaults stay.
         EXPECT_EQ(s.exposure, 1.0f);
         EXPECT_EQ(s.ambient, 0.6f);
       }},
      {{{"qv_lightmap", "bake/lm.png"}, {"qv_grade_lut", ""}, {"qv_sky_texture", 5}},
       [](auto& s) {
         EXPECT_EQ(s.lightmap, "/game/levels/bake/lm.png");
         EXPECT_EQ(s.gradingLut, "");
         EXPECT_EQ(s.skyTexture, "");
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.extras.dump());
    row.check(Read(row.extras));
  }
}

TEST(WorldSettingsProperties, FixedCameraByPresence) {
  // Present as text: on, at the origin, looking along -Z.
  WorldSettings text = Read({{"qv_camera_position", "here"}});
  // The key's presence alone turns the camera on; its unreadable value only costs the position,
  // which falls back to the origin.
  EXPECT_TRUE(text.fixedCamera);
  EXPECT_EQ(text.cameraPosition, glm::vec3(0));
  EXPECT_EQ(text.cameraTarget, glm::vec3(0, 0, -1));
  EXPECT_EQ(text.orthographicSize, 0.0f);

  WorldSettings full =
      Read({{"qv_camera_position", {1, -10, 2}}, {"qv_camera_target", {1, 0, 0}}, {"qv_camera_ortho", 6}});
  // The Z-up position (1, -10, 2) becomes (1, 2, 10).
  EXPECT_EQ(full.cameraPosition, glm::vec3(1, 2, 10));
  EXPECT_EQ(full.cameraTarget, glm::vec3(1, 0, 0));
  EXPECT_EQ(full.orthographicSize, 6.0f);

  // A negative size is read as 0, and a position of all zeros still counts as present.
  EXPECT_EQ(Read({{"qv_camera_position", {0, 0, 0}}, {"qv_camera_ortho", -5}}).orthographicSize, 0.0f);
  // Without a position the target and size are not read.
  WorldSettings none = Read({{"qv_camera_target", {5, 5, 5}}, {"qv_camera_ortho", 4}});
  EXPECT_FALSE(none.fixedCamera);
  EXPECT_EQ(none.orthographicSize, 0.0f);
}

TEST(WorldSettingsProperties, StreamCellsAreBoxedAfterTheTurn) {
  json stream = {{"distance", 90},
                 {"cell", "big"},
                 {"cells",
                  {{{"file", "cells/a.glb"}, {"min", {10, 0, 5}}, {"max", {0, 10, 0}}},
                   7,
                   {{"min", {1, 2}}, {"max", {1e39, 0, 0}}}}}};
  WorldSettings s = Read({{"qv_stream", stream}});
  EXPECT_EQ(s.streamDistance, 90.0f);
  // "big" is not a number, so the cell size stays at 64.
  EXPECT_EQ(s.cellSize, 64.0f);
  ASSERT_EQ(s.streamCells.size(), 3u);
  EXPECT_EQ(s.streamCells[0].file, "/game/levels/cells/a.glb");
  // The corners turn into (10, 5, 0) and (0, 0, -10), and the box is then sorted per component.
  // The turn negates one axis, so even a box written in the right order needs that sorting.
  EXPECT_EQ(s.streamCells[0].min, glm::vec3(0, 0, -10));
  EXPECT_EQ(s.streamCells[0].max, glm::vec3(10, 5, 0));
  // Not an object, short or not finite: an empty cell at the origin.
  for (int i : {1, 2}) {
    EXPECT_EQ(s.streamCells[i].file, "");
    EXPECT_EQ(s.streamCells[i].min, glm::vec3(0));
    EXPECT_EQ(s.streamCells[i].max, glm::vec3(0));
  }
  // An array in place of the stream object gives no cells at all.
  EXPECT_TRUE(Read({{"qv_stream", {1, 2}}}).streamCells.empty());
}

TEST(WorldSettingsProperties, SceneScriptIsKeptUnchanged) {
  SceneScriptProperties script;
  Read({{"qv_scene_script", "print('hi')\r\n"}, {"qv_scene_script_name", "level.lua"}}, &script);
  // The source keeps its line endings, and the file name below is not joined to the level folder
  // as paths are.
  EXPECT_EQ(script.source, "print('hi')\r\n");
  EXPECT_EQ(script.fileName, "level.lua");
}

}  // namespace
}  // namespace qv
