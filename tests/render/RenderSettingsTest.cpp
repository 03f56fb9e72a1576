/*
 * Checks how render settings map to named quality presets, how preset and anti-aliasing names
 * convert to and from text, and which preset a GPU's renderer and vendor strings select. The
 * preset tests write a row with ApplyPreset and read it back with CurrentPreset, which compares
 * field values. The text and GPU tests run tables of inputs against expected results, including
 * input that matches nothing. The tests share no state, and each loop pass starts from fresh
 * values.
 */
#include "render/core/RenderSettings.h"

#include <gtest/gtest.h>

#include <string>

namespace qv {
namespace {

TEST(QualityPreset, EveryPresetIsRecognisedAfterApplying) {
  for (auto preset : {QualityPreset::kLow, QualityPreset::kMedium, QualityPreset::kHigh, QualityPreset::kUltra}) {
    // These three values are set so that applying a preset has something to overwrite. A preset
    // that left bloom off, for instance, would not be recognised afterwards.
    RenderSettings s;
    s.aa = AntiAliasing::Off;
    s.bloom = false;
    s.sun_shadows = false;
    s.path_bounces = 9;  // Not part of any preset: kept.
    ApplyPreset(s, preset);
    EXPECT_EQ(CurrentPreset(s), preset) << QualityPresetName(preset);
    EXPECT_EQ(s.aa, AntiAliasing::Taa);
    EXPECT_EQ(s.path_bounces, 9);
  }
  // The defaults are the high row.
  EXPECT_EQ(CurrentPreset(RenderSettings{}), QualityPreset::kHigh);

  RenderSettings low;
  ApplyPreset(low, QualityPreset::kLow);
  EXPECT_FALSE(low.ssao || low.shadows || low.vrs);
  EXPECT_EQ(low.shadow_resolution, 1024);
  EXPECT_FLOAT_EQ(low.render_scale, 0.67f);

  // The copy already holds the low row, so applying kCustom must leave it reading as low.
  RenderSettings custom = low;
  ApplyPreset(custom, QualityPreset::kCustom);
  EXPECT_EQ(CurrentPreset(custom), QualityPreset::kLow);  // Custom changes nothing.
}

TEST(QualityPreset, AnyDifferenceMakesCustom) {
  struct Case {
    const char* what;
    // A plain function pointer, so the table's lambdas can't capture anything.
    void (*change)(RenderSettings&);
    QualityPreset expected;
  };
  const Case cases[] = {
      {"render scale +0.004", [](RenderSettings& s) { s.render_scale += 0.004f; }, QualityPreset::kMedium},
      {"render scale +0.006", [](RenderSettings& s) { s.render_scale += 0.006f; }, QualityPreset::kCustom},
      {"render scale -0.006", [](RenderSettings& s) { s.render_scale -= 0.006f; }, QualityPreset::kCustom},
      {"bloom off", [](RenderSettings& s) { s.bloom = false; }, QualityPreset::kCustom},
      {"sun shadows off", [](RenderSettings& s) { s.sun_shadows = false; }, QualityPreset::kCustom},
      {"msaa", [](RenderSettings& s) { s.aa = AntiAliasing::Msaa; }, QualityPreset::kCustom},
      {"shadow distance", [](RenderSettings& s) { s.shadow_distance = 90.001f; }, QualityPreset::kCustom},
      {"gi on", [](RenderSettings& s) { s.gi = true; }, QualityPreset::kCustom},
      {"a field outside the row", [](RenderSettings& s) { s.lod_bias = 3.0f; }, QualityPreset::kMedium},
  };
  for (const auto& c : cases) {
    // Made anew for each case, so one case's change can't carry over into the next.
    RenderSettings s;
    ApplyPreset(s, QualityPreset::kMedium);
    c.change(s);
    EXPECT_EQ(CurrentPreset(s), c.expected) << c.what;
  }
}

TEST(QualityPreset, NamesAndParsing) {
  EXPECT_STREQ(QualityPresetName(QualityPreset::kMedium), "medium");
  EXPECT_STREQ(QualityPresetName(QualityPreset::kCustom), "custom");
  EXPECT_STREQ(QualityPresetName(static_cast<QualityPreset>(7)), "custom");
  EXPECT_STREQ(QualityPresetName(static_cast<QualityPreset>(-1)), "custom");

  // The number is the preset's enum value, and -1 marks text that must be rejected. Case is
  // ignored, but spaces and trailing characters are not, and "custom" can't be parsed although it
  // is a name that QualityPresetName returns.
  const std::pair<const char*, int> cases[] = {
      {"low", 0},    {"Ultra", 3}, {"HIGH", 2}, {"mEdIuM", 1},  {"custom", -1},
      {"high ", -1}, {" low", -1}, {"", -1},    {"ultra2", -1},
  };
  for (const auto& [text, expected] : cases) {
    // Starts at kCustom, whose value is 4, so after a failed parse such as "ultra2" it must still
    // read 4.
    auto preset = QualityPreset::kCustom;
    EXPECT_EQ(ParseQualityPreset(text, preset), expected >= 0) << text;
    EXPECT_EQ(static_cast<int>(preset), expected >= 0 ? expected : 4) << text;
  }
}

TEST(QualityForGpu, TiersByRendererAndVendor) {
  struct Case {
    const char* renderer;
    const char* vendor;
    QualityPreset expected;
  };
  // The rows pin which rule wins. A software renderer is low even with a discrete GPU vendor's
  // string, Arc needs a model number to be high, and "780M" or "vega" lowers the tier only when
  // the strings identify AMD. Strings that match nothing give high.
  const Case cases[] = {
      {"llvmpipe (LLVM 15.0.6, 256 bits)", "Mesa", QualityPreset::kLow},
      {"llvmpipe (LLVM 15.0.6, 256 bits)", "NVIDIA Corporation", QualityPreset::kLow},
      {"Microsoft Basic Render Driver", "Microsoft", QualityPreset::kLow},
      {"GDI Generic", "Microsoft Corporation", QualityPreset::kLow},
      {"Intel(R) Arc(TM) A770 Graphics", "Intel", QualityPreset::kHigh},
      {"Intel(R) Arc(TM) B580 Graphics", "Intel", QualityPreset::kHigh},
      {"Intel(R) Arc(TM) Graphics", "Intel", QualityPreset::kMedium},
      {"Intel(R) UHD Graphics 770", "Intel", QualityPreset::kLow},
      {"Mesa Intel(R) Xe Graphics (TGL GT2)", "Intel", QualityPreset::kLow},
      {"AMD Radeon 780M Graphics", "AMD", QualityPreset::kMedium},
      {"AMD Radeon(TM) Graphics", "ATI Technologies Inc.", QualityPreset::kLow},
      {"AMD Radeon RX 7800 XT", "AMD", QualityPreset::kHigh},
      {"Radeon RX Vega", "", QualityPreset::kLow},
      {"Some GPU", "ATI Technologies Inc.", QualityPreset::kHigh},  // "ati" as a word: AMD's high tier.
      {"Some GPU 780M", "ATI", QualityPreset::kMedium},
      {"Some GPU 780M", "Corporation", QualityPreset::kHigh},  // "ati" inside a word: not AMD.
      {"Some GPU vega", "Corporation", QualityPreset::kHigh},
      {"Some GPU vega", "ati-tech", QualityPreset::kLow},
      {"NVIDIA GeForce MX450/PCIe/SSE2", "NVIDIA Corporation", QualityPreset::kMedium},
      {"NVIDIA GeForce RTX 4070/PCIe/SSE2", "NVIDIA Corporation", QualityPreset::kHigh},
      {"Quadro MX350", "NVIDIA Corporation", QualityPreset::kMedium},
      {"", "", QualityPreset::kHigh},
      {"llvm", "", QualityPreset::kHigh},  // Shorter than a pattern: no match.
  };
  for (const auto& c : cases) {
    EXPECT_EQ(QualityForGpu(c.renderer, c.vendor), c.expected) << c.renderer << " / " << c.vendor;
  }
}

TEST(AntiAliasing, TextAndBack) {
  using enum AntiAliasing;
  // Unlike preset names, this text is case-sensitive: "MSAA" is not recognised and falls back to
  // Taa, as empty and unknown text do.
  const std::pair<const char*, AntiAliasing> cases[] = {{"taa", Taa},  {"msaa", Msaa}, {"off", Off},
                                                        {"MSAA", Taa}, {"", Taa},      {"fxaa", Taa}};
  for (const auto& [text, aa] : cases) EXPECT_EQ(ParseAntiAliasing(text), aa) << text;
  EXPECT_STREQ(AntiAliasingName(Taa), "taa");
  EXPECT_STREQ(AntiAliasingName(Msaa), "msaa");
  EXPECT_STREQ(AntiAliasingName(Off), "off");
  // A value no build of the settings wrote reads as off.
  EXPECT_STREQ(AntiAliasingName(static_cast<AntiAliasing>(5)), "off");
}

}  // namespace
}  // namespace qv
