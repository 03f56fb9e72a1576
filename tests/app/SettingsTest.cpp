/*
 * Checks the way of the player's settings from settings.json into the running services and back. A
 * Player owns the live values and hands out pointers to them, through which ReadSettingsDocument
 * fills them and WriteSettingsFile later collects them. Between the two come the first-run preset,
 * chosen from the GPU's name, and the overrides from the command line and environment, which
 * change a run's values and must keep that run from saving. Tests that look for the logged preset
 * line open a CaptureStderr before the call, and tests of the environment set or clear the
 * variables before the code reads them.
 */
#include "app/Settings.h"

#include <gtest/gtest.h>

#include <limits>

#include <string>
#include <tuple>

#include "app/Input.h"
#include "app/core/UserData.h"
#include "render/core/RenderSettings.h"
#include "tests/support/CaptureStderr.h"
#include "tests/support/ScopedEnv.h"
#include "tests/support/TempDir.h"

namespace qv {
namespace {

using nlohmann::json;

/// The services' values that settings.json touches, owned by the test.
struct Player {
  Input input;
  // These starting values differ from what a reset would give, so a test can tell a setting left
  // alone (fov stays 80) from one put back to its default (volume becomes 1).
  float volume = 0.5f;
  float fov = 80.0f;
  RenderSettings render;
  float vrScale = 1.0f;
  bool vrFull = false;

  // The targets point into this object, so the Player must outlive their use. The list is
  // positional and has to follow the member order of SettingsTargets.
  SettingsTargets Targets() { return {&input, &volume, &fov, &render, &vrScale, &vrFull}; }
};

/// Clears the variables that change settings for the scope of a test.
struct CleanEnv {
  test::ScopedEnv env;
  CleanEnv() {
    // std::nullopt removes the variable. An empty string would not do, because a QV_VRS that is
    // set but empty still counts as an override.
    env.Set("QV_VRS", std::nullopt);
    env.Set("QV_RENDER_SCALE", std::nullopt);
  }
};

TEST(ReadSettingsDocument, KeysGoToTheirServices) {
  Player p;
  std::optional<bool> fullscreen;
  test::CaptureStderr err;
  fullscreen = ReadSettingsDocument(json::parse(R"({
      "input": {"mouse_sensitivity": 0.25, "invert_y": true},
      "volume": 0.3, "fov": 95, "fullscreen": true,
      "graphics": {"ssao": false, "bloom": false, "shadows": false, "ssr": false, "volumetrics": false,
                   "motion_blur": false, "dof": false, "vrs": false, "render_scale": 0.75,
                   "shadow_resolution": 4096, "shadow_distance": 300, "contact_shadows": true, "gi": true,
                   "vr_scale": 1.4, "vr_graphics": "full", "aa": "msaa", "preset": "ultra",
                   "path_tracing": true}
    })"),
                                    false, p.Targets());
  // The window mode is handed back to the caller instead of being written through a target, which
  // is why SettingsTargets has no entry for it.
  EXPECT_EQ(fullscreen, true);
  EXPECT_FLOAT_EQ(p.input.mouseSensitivity, 0.25f);
  EXPECT_TRUE(p.input.invertY);
  EXPECT_FLOAT_EQ(p.volume, 0.3f);
  EXPECT_FLOAT_EQ(p.fov, 95.0f);
  const RenderSettings& r = p.render;
  EXPECT_FALSE(r.ssao || r.bloom || r.shadows || r.ssr || r.volumetrics || r.motion_blur || r.dof || r.vrs);
  EXPECT_TRUE(r.contact_shadows && r.gi);
  EXPECT_FLOAT_EQ(r.render_scale, 0.75f);
  EXPECT_EQ(r.shadow_resolution, 4096);
  EXPECT_FLOAT_EQ(r.shadow_distance, 300.0f);
  EXPECT_FLOAT_EQ(p.vrScale, 1.4f);
  EXPECT_TRUE(p.vrFull);
  EXPECT_EQ(r.aa, AntiAliasing::Msaa);
  EXPECT_FALSE(r.path_tracing);  // Not a file key; "preset" is never read either.
  EXPECT_NE(err.Text().find("info  Graphics quality: custom (saved settings)"), std::string::npos) << err.Text();
}

TEST(ReadSettingsDocument, MissingWrongKindAndOddDocuments) {
  struct Case {
    const char* what;
    const char* document;
    bool keepWindowMode;
    std::optional<bool> fullscreen;
    // Absence is treated differently for the two: a volume that is absent or no number resets to
    // 1, while fov keeps the 80 it had.
    float volume, fov;
    // 0 is off, 1 MSAA and 2 TAA. A graphics object without a usable "aa" resets it to 2, and so
    // does "MSAA", as the match is case-sensitive. Without a graphics object the starting 1 stays.
    int aa;
    bool ssao;
    // Follows the same pattern as aa: a graphics object that does not say "full" turns it off, and
    // without such an object the starting true stays.
    bool vrFull;
    const char* logged;  // The preset line, or "" when none may appear.
  };
  // The player starts with volume 0.5, fov 80, ssao off, MSAA, full VR graphics.
  const Case cases[] = {
      {"empty", "{}", false, std::nullopt, 1.0f, 80.0f, 1, false, true, ""},
      {"not an object", "[1,2]", false, std::nullopt, 1.0f, 80.0f, 1, false, true, ""},
      {"graphics empty", R"({"graphics": {}})", false, std::nullopt, 1.0f, 80.0f, 2, false, false,
       "Graphics quality: custom (saved settings)"},
      {"graphics not an object", R"({"graphics": [true]})", false, std::nullopt, 1.0f, 80.0f, 1, false, true, ""},
      {"wrong kinds", R"({"volume": "loud", "fov": true, "fullscreen": 1, "graphics": {"ssao": 1, "aa": 1}})", false,
       std::nullopt, 1.0f, 80.0f, 2, false, false, "(saved settings)"},
      {"upper-case aa", R"({"graphics": {"aa": "MSAA"}})", false, std::nullopt, 1.0f, 80.0f, 2, false, false, "custom"},
      {"aa off", R"({"graphics": {"aa": "off", "vr_graphics": "full"}})", false, std::nullopt, 1.0f, 80.0f, 0, false,
       true, "custom"},
      {"fullscreen", R"({"fullscreen": false})", false, false, 1.0f, 80.0f, 1, false, true, ""},
      {"fullscreen kept by test mode", R"({"fullscreen": true})", true, std::nullopt, 1.0f, 80.0f, 1, false, true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Player p;
    // Starts off so that a number 1 accepted as a boolean would show up as true.
    p.render.ssao = false;
    p.render.aa = AntiAliasing::Msaa;
    p.vrFull = true;
    test::CaptureStderr err;
    EXPECT_EQ(ReadSettingsDocument(json::parse(c.document), c.keepWindowMode, p.Targets()), c.fullscreen);
    EXPECT_FLOAT_EQ(p.volume, c.volume);
    EXPECT_FLOAT_EQ(p.fov, c.fov);
    EXPECT_EQ(static_cast<int>(p.render.aa), c.aa);
    EXPECT_EQ(p.render.ssao, c.ssao);
    EXPECT_EQ(p.vrFull, c.vrFull);
    const std::string log = err.Text();
    if (*c.logged) {
      EXPECT_NE(log.find(c.logged), std::string::npos) << log;
    } else {
      EXPECT_EQ(log.find("Graphics quality"), std::string::npos) << log;
    }
  }
}

TEST(ReadSettingsDocument, PresetLineIsNamedBeforeAaIsRead) {
  // Stored low-preset values with MSAA: the line names "low" (the switches and sizes match and
  // the anti-aliasing read later does not count), and MSAA is in effect afterwards.
  Player p;
  RenderSettings low;
  ApplyPreset(low, QualityPreset::kLow);
  // These values match the low preset in all but "aa", which is what makes the order of naming and
  // reading visible in the log.
  json graphics = {{"ssao", false},         {"bloom", true},
                   {"shadows", false},      {"ssr", false},
                   {"volumetrics", false},  {"motion_blur", false},
                   {"dof", false},          {"vrs", false},
                   {"render_scale", 0.67},  {"shadow_resolution", 1024},
                   {"shadow_distance", 60}, {"contact_shadows", false},
                   {"gi", false},           {"aa", "msaa"}};
  test::CaptureStderr err;
  ReadSettingsDocument({{"graphics", graphics}}, false, p.Targets());
  EXPECT_NE(err.Text().find("Graphics quality: low (saved settings)"), std::string::npos) << err.Text();
  EXPECT_EQ(p.render.aa, AntiAliasing::Msaa);
  // Asked again afterwards, CurrentPreset does take the anti-aliasing into account, so the same
  // settings that were logged as "low" now count as custom.
  EXPECT_EQ(CurrentPreset(p.render), QualityPreset::kCustom);
}

// A hand-edited or damaged file cannot hand the renderer a value it cannot take.
TEST(ReadSettingsDocument, NumbersAreClampedToSaneRanges) {
  struct Row {
    const char* document;
    // Expected values after reading. Too large or too small numbers move to the nearest limit,
    // such as fov 0 to 1 and 1e9 to 179. A scale of zero or less is ignored instead, and the
    // starting value stays. 1e300 does not even fit a float and must still end as 2.
    float volume, fov, renderScale, shadowDistance, vrScale;
    int shadowResolution;
  } rows[] = {
      {R"({"volume": 7, "fov": 0, "graphics": {"render_scale": 1000, "shadow_resolution": 100000,
          "shadow_distance": 1e30, "vr_scale": 1e300}})",
       1.0f, 1.0f, 2.0f, 1000.0f, 2.0f, 4096},
      {R"({"volume": -1, "fov": 1e9, "graphics": {"render_scale": 0, "shadow_resolution": -5,
          "shadow_distance": -3, "vr_scale": -1}})",
       0.0f, 179.0f, 0.75f, 1.0f, 1.5f, 512},
      {R"({"volume": 0.25, "fov": 95, "graphics": {"render_scale": 0.5, "shadow_resolution": 1536,
          "shadow_distance": 90, "vr_scale": 1.25}})",
       0.25f, 95.0f, 0.5f, 90.0f, 1.25f, 1536},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.document);
    Player p;
    // Neither starting scale is a limit or a value from the third row, so finding one of them
    // after the second row proves that the bad number was skipped and not clamped.
    p.render.render_scale = 0.75f;
    p.vrScale = 1.5f;
    test::CaptureStderr err;
    ReadSettingsDocument(json::parse(row.document), false, p.Targets());
    EXPECT_EQ(p.volume, row.volume);
    EXPECT_EQ(p.fov, row.fov);
    EXPECT_EQ(p.render.render_scale, row.renderScale);
    EXPECT_EQ(p.render.shadow_resolution, row.shadowResolution);
    EXPECT_EQ(p.render.shadow_distance, row.shadowDistance);
    EXPECT_EQ(p.vrScale, row.vrScale);
  }
}

// A value that is not finite (from an override or a script) is never written as null.
TEST(WriteSettingsFile, ANumberThatIsNotFiniteKeepsTheStoredValue) {
  test::TempDir dir;
  auto path = dir.Write("settings.json", R"({"fov": 75, "graphics": {"render_scale": 0.8}})");
  Player p;
  // Both kinds are tried, NaN here and infinity below. JSON can express neither, and
  // nlohmann::json writes them as null, which would lose the stored number.
  p.fov = std::numeric_limits<float>::quiet_NaN();
  p.render.render_scale = std::numeric_limits<float>::infinity();
  ASSERT_TRUE(WriteSettingsFile(path, p.Targets(), std::nullopt));
  const std::string text = test::TempDir::Read(path);
  EXPECT_EQ(text.find("null"), std::string::npos) << text;
  const json after = json::parse(text);
  EXPECT_EQ(after["fov"], 75);
  EXPECT_EQ(after["graphics"]["render_scale"], 0.8);
  // The file had no volume, so this also shows that the rest of the save went ahead despite the
  // two skipped numbers.
  EXPECT_EQ(after["volume"], 0.5);
}

TEST(ApplyFirstRunPreset, OnlyWithoutAGraphicsKey) {
  struct Case {
    const char* document;
    bool applied;
  };
  // The key's presence decides, not its content: {} and 5 both count as settings already made. A
  // document that is not an object cannot hold the key, so it counts as a first run.
  for (const Case& c : {Case{"{}", true}, Case{"[1]", true}, Case{R"({"input": {}})", true},
                        Case{R"({"graphics": {}})", false}, Case{R"({"graphics": 5})", false}}) {
    RenderSettings r;
    test::CaptureStderr err;
    // llvmpipe is Mesa's software renderer, which draws on the CPU, so QualityForGpu is expected
    // to choose the low preset.
    const std::string gpu = "llvmpipe (LLVM 15.0.7, 256 bits)";
    EXPECT_EQ(ApplyFirstRunPreset(json::parse(c.document), r, QualityForGpu(gpu, "Mesa"), gpu), c.applied)
        << c.document;
    // Default RenderSettings equal the high preset, so kHigh here means that the settings were
    // left untouched.
    EXPECT_EQ(CurrentPreset(r), c.applied ? QualityPreset::kLow : QualityPreset::kHigh) << c.document;
    EXPECT_EQ(
        err.Text().find("Graphics quality: low (first run on llvmpipe (LLVM 15.0.7, 256 bits))") != std::string::npos,
        c.applied)
        << err.Text();
  }
}

TEST(SettingsOverrides, CommandLineAndEnvironmentWin) {
  struct Case {
    const char* what;
    AppOptions options;
    // std::nullopt leaves a variable unset, while "" sets it to nothing. For QV_VRS both "" and
    // "1" switch it on and "0" switches it off. QV_RENDER_SCALE uses the leading number: "0.5x"
    // gives 0.5, and "abc", which has none, gives 0.
    std::optional<std::string> qvVrs, qvRenderScale;
    int aa;
    // Reflections given as 1 switch ssr on. The value 2 leaves it off.
    bool ssr, vrs;
    float renderScale, vrScale;
    bool vrFull;
  };
  // Builds an AppOptions inside the table by changing just the fields a row is about, so the other
  // options keep their defaults.
  auto Options = [](auto set) {
    AppOptions o;
    set(o);
    return o;
  };
  // The stored settings before the overrides: MSAA, ssr off, vrs off, render scale 0.8, VR 1.2 light.
  const Case cases[] = {
      {"none", {}, std::nullopt, std::nullopt, 1, false, false, 0.8f, 1.2f, false},
      {"--aa taa", Options([](AppOptions& o) { o.antiAliasing = "taa"; }), {}, {}, 2, false, false, 0.8f, 1.2f, false},
      {"--aa off", Options([](AppOptions& o) { o.antiAliasing = "off"; }), {}, {}, 0, false, false, 0.8f, 1.2f, false},
      {"--aa junk",
       Options([](AppOptions& o) { o.antiAliasing = "junk"; }),
       {},
       {},
       2,
       false,
       false,
       0.8f,
       1.2f,
       false},
      {"--ssr 1", Options([](AppOptions& o) { o.reflections = 1; }), {}, {}, 1, true, false, 0.8f, 1.2f, false},
      {"--ssr 2", Options([](AppOptions& o) { o.reflections = 2; }), {}, {}, 1, false, false, 0.8f, 1.2f, false},
      {"QV_VRS=1", {}, "1", {}, 1, false, true, 0.8f, 1.2f, false},
      {"QV_VRS empty", {}, "", {}, 1, false, true, 0.8f, 1.2f, false},
      {"QV_VRS=0", {}, "0", {}, 1, false, false, 0.8f, 1.2f, false},
      {"QV_RENDER_SCALE=0.5x", {}, {}, "0.5x", 1, false, false, 0.5f, 1.2f, false},
      {"QV_RENDER_SCALE=abc", {}, {}, "abc", 1, false, false, 0.0f, 1.2f, false},
      {"--vr-scale 1.5 --vr-graphics full",
       Options([](AppOptions& o) {
         o.vrScale = 1.5f;
         o.vrGraphics = "full";
       }),
       {},
       {},
       1,
       false,
       false,
       0.8f,
       1.5f,
       true},
      {"--vr-graphics Full",
       Options([](AppOptions& o) { o.vrGraphics = "Full"; }),
       {},
       {},
       1,
       false,
       false,
       0.8f,
       1.2f,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::ScopedEnv env;
    // Both variables are set in each round, also when the row gives none. That clears whatever the
    // machine running the tests has defined, which would otherwise change the results.
    env.Set("QV_VRS", c.qvVrs);
    env.Set("QV_RENDER_SCALE", c.qvRenderScale);
    RenderSettings r;
    r.aa = AntiAliasing::Msaa;
    r.ssr = false;
    r.vrs = false;
    r.render_scale = 0.8f;
    float vrScale = 1.2f;
    bool vrFull = false;
    ApplySettingsOverrides(c.options, r, vrScale, vrFull);
    EXPECT_EQ(static_cast<int>(r.aa), c.aa);
    EXPECT_EQ(r.ssr, c.ssr);
    EXPECT_EQ(r.vrs, c.vrs);
    EXPECT_FLOAT_EQ(r.render_scale, c.renderScale);
    EXPECT_FLOAT_EQ(vrScale, c.vrScale);
    EXPECT_EQ(vrFull, c.vrFull);
  }
}

TEST(SettingsSaveSkipped, OverriddenRunsNeverSave) {
  struct Case {
    const char* what;
    // Receives the environment too, so a case can set a variable through the same ScopedEnv that
    // cleared it.
    void (*set)(AppOptions&, test::ScopedEnv&);
    bool skipped;
  };
  // A screenshot run still saves. For reflections -1 stands for not given, so 0 is a real override
  // and blocks saving. An environment variable blocks it by being set, as with a render scale of
  // 1.
  const Case cases[] = {
      {"plain run", [](AppOptions&, test::ScopedEnv&) {}, false},
      {"screenshot run", [](AppOptions& o, test::ScopedEnv&) { o.screenshotPath = "a.png"; }, false},
      {"--ssr -1 means no override", [](AppOptions& o, test::ScopedEnv&) { o.reflections = -1; }, false},
      {"test script", [](AppOptions& o, test::ScopedEnv&) { o.scripts = {"t.lua"}; }, true},
      {"--benchmark", [](AppOptions& o, test::ScopedEnv&) { o.benchmark = true; }, true},
      {"--aa", [](AppOptions& o, test::ScopedEnv&) { o.antiAliasing = "taa"; }, true},
      {"--ssr 0", [](AppOptions& o, test::ScopedEnv&) { o.reflections = 0; }, true},
      {"QV_VRS", [](AppOptions&, test::ScopedEnv& e) { e.Set("QV_VRS", "1"); }, true},
      {"QV_RENDER_SCALE", [](AppOptions&, test::ScopedEnv& e) { e.Set("QV_RENDER_SCALE", "1"); }, true},
  };
  for (const auto& c : cases) {
    // Created anew for each case and before c.set, so a variable set by one case is gone before
    // the next is checked.
    CleanEnv clean;
    AppOptions options;
    c.set(options, clean.env);
    EXPECT_EQ(SettingsSaveSkipped(options), c.skipped) << c.what;
  }
}

// This rule differs from the one for saving: scripts alone prevent a save but do not hold the
// window mode, and a screenshot holds the window mode but does not prevent a save.
TEST(KeepsWindowMode, TestModeOrScreenshot) {
  AppOptions plain;
  EXPECT_FALSE(KeepsWindowMode(plain));
  AppOptions scriptsOnly;
  scriptsOnly.scripts = {"t.lua"};
  EXPECT_FALSE(KeepsWindowMode(scriptsOnly));  // Test mode needs a time-out as well.
  AppOptions testMode = scriptsOnly;
  testMode.timeout = 5.0f;
  EXPECT_TRUE(KeepsWindowMode(testMode));
  AppOptions screenshot;
  screenshot.screenshotPath = "shot.png";
  EXPECT_TRUE(KeepsWindowMode(screenshot));
}

TEST(WriteSettingsFile, RewritesEngineKeysAndKeepsEveryOtherValue) {
  test::TempDir dir;
  // The values are ones that a careless rewrite would damage: the largest unsigned and the
  // smallest signed 64-bit integers, escaped text with a surrogate pair, a null inside a list, and
  // a fraction.
  const char* original = R"({
    "launcher": {"mode": "vulkan", "remember": true, "window": {"x": -12, "scale": 1.25}, "list": [1, "two", null]},
    "zz_other": "\u00e9t\u00e9 \ud83d\ude00",
    "big": 18446744073709551615,
    "negative": -9223372036854775808,
    "fraction": 0.1,
    "fullscreen": true,
    "input": {"stale": 1},
    "graphics": {"unknown_engine_key": 3, "ssao": false}
  })";
  auto path = dir.Write("settings.json", original);
  const json before = json::parse(original);

  Player p;
  p.volume = 0.8f;
  p.fov = 72.5f;
  p.render.aa = AntiAliasing::Msaa;
  p.render.render_scale = 0.9f;
  p.vrFull = true;
  ASSERT_TRUE(WriteSettingsFile(path, p.Targets(), std::nullopt));

  const json after = ReadJsonFile(path);
  for (const char* key : {"launcher", "zz_other", "big", "negative", "fraction"}) {
    ASSERT_TRUE(after.contains(key)) << key;
    // Comparing the dumped text also catches a change of number type. 18446744073709551615 passed
    // through a double would come out in floating-point form.
    EXPECT_EQ(after[key].dump(), before[key].dump()) << key;
  }
  EXPECT_EQ(after["fullscreen"], true);  // Not given: the stored value stays.
  // The input section is replaced as a whole, so "stale" disappears. The graphics section is
  // merged key by key, and its unknown key survives.
  EXPECT_EQ(after["input"], p.input.SaveBindings());
  EXPECT_EQ(after["graphics"]["unknown_engine_key"], 3);  // a newer version's key stays
  EXPECT_EQ(after["graphics"]["aa"], "msaa");
  EXPECT_EQ(after["graphics"]["vr_graphics"], "full");
  EXPECT_EQ(after["graphics"]["preset"], "custom");
  EXPECT_EQ(after["graphics"].size(), 18u);  // the 17 engine keys and the unknown one
  // Floats are written with the digits the player chose.
  const std::string text = test::TempDir::Read(path);
  // 0.8f widened to a double would print as 0.800000011920929. The comma in the searched text
  // makes sure that the digits end after 0.8.
  EXPECT_NE(text.find("\"volume\": 0.8,"), std::string::npos) << text;
  EXPECT_NE(text.find("\"render_scale\": 0.9,"), std::string::npos) << text;

  ASSERT_TRUE(WriteSettingsFile(path, p.Targets(), false));
  EXPECT_EQ(ReadJsonFile(path)["fullscreen"], false);
}

TEST(WriteSettingsFile, WhatIsSavedReadsBackTheSame) {
  test::TempDir dir;
  auto path = dir.Write("settings.json", "[1,2]");  // Not an object: saving starts afresh.
  Player saved;
  // The preset has to come first, because it sets many fields at once and would overwrite the
  // individual changes below. Those changes make the result differ from the plain preset.
  ApplyPreset(saved.render, QualityPreset::kMedium);
  saved.render.aa = AntiAliasing::Off;
  saved.render.shadow_distance = 95.5f;
  saved.volume = 0.35f;
  saved.fov = 88.0f;
  saved.vrScale = 0.7f;
  saved.vrFull = true;
  saved.input.mouseSensitivity = 0.3f;
  ASSERT_TRUE(WriteSettingsFile(path, saved.Targets(), true));

  Player loaded;
  test::CaptureStderr err;
  EXPECT_EQ(ReadSettingsDocument(ReadJsonFile(path), false, loaded.Targets()), true);
  // The five keys are input, volume, fov, fullscreen and graphics. Nothing of the old array is
  // left.
  EXPECT_EQ(json::parse(test::TempDir::Read(path)).size(), 5u);
  const RenderSettings &a = saved.render, &b = loaded.render;
  EXPECT_EQ(std::tie(a.aa, a.ssao, a.bloom, a.shadows, a.ssr, a.volumetrics, a.motion_blur, a.dof, a.vrs,
                     a.shadow_resolution, a.contact_shadows, a.gi),
            std::tie(b.aa, b.ssao, b.bloom, b.shadows, b.ssr, b.volumetrics, b.motion_blur, b.dof, b.vrs,
                     b.shadow_resolution, b.contact_shadows, b.gi));
  // Exact comparison is intended: the short decimal text written for a float must read back as the
  // very same float, or values would drift with repeated saving.
  EXPECT_EQ(b.render_scale, a.render_scale);
  EXPECT_EQ(b.shadow_distance, a.shadow_distance);
  EXPECT_EQ(loaded.volume, saved.volume);
  EXPECT_EQ(loaded.fov, saved.fov);
  EXPECT_EQ(loaded.vrScale, saved.vrScale);
  EXPECT_TRUE(loaded.vrFull);
  EXPECT_EQ(loaded.input.mouseSensitivity, saved.input.mouseSensitivity);
}

}  // namespace
}  // namespace qv
