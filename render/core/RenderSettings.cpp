/*
 * Turns whole quality presets into individual settings and back, and picks a preset from a GPU's
 * name. One table serves both directions: applying a preset copies its row into the settings, and
 * recognising one compares the settings with each row in turn. Three values that are the same for
 * all presets stay outside the table, so the two functions must agree on them. Text and GPU names
 * are lowercased first and then matched against lowercase patterns. Nothing here keeps state
 * between calls.
 */
#include "render/core/RenderSettings.h"

#include <array>
#include <cmath>
#include <initializer_list>
#include <string>

namespace qv {
namespace {

/// The nine switches a preset sets, in the order of the preset table.
constexpr std::array<bool RenderSettings::*, 9> kPresetSwitches = {
    &RenderSettings::ssao, &RenderSettings::ssr,     &RenderSettings::volumetrics, &RenderSettings::motion_blur,
    &RenderSettings::dof,  &RenderSettings::shadows, &RenderSettings::vrs,         &RenderSettings::contact_shadows,
    &RenderSettings::gi,
};

/// The twelve values a preset sets: the switches above, then three numbers.
struct PresetRow {
  // Entry i belongs to kPresetSwitches[i], so the two lists must change together. A row with too
  // few entries still compiles and reads the missing ones as false.
  std::array<bool, kPresetSwitches.size()> switches;
  int32_t shadow_resolution;
  float shadow_distance;
  float render_scale;
};

// Indexed by the numeric value of QualityPreset, so the row order is fixed: low 0 to ultra 3.
// Custom, 4, has no row.
constexpr std::array<PresetRow, 4> kPresetRows = {{
    // ssao   ssr    vol    blur   dof    shadows vrs   contact gi       res   dist    scale
    {{false, false, false, false, false, false, false, false, false}, 1024, 60.0f, 0.67f},  // low
    {{true, false, true, false, true, true, true, false, false}, 1536, 90.0f, 0.85f},       // medium
    {{true, true, true, true, true, true, true, false, false}, 2048, 120.0f, 1.0f},         // high
    {{true, true, true, true, true, true, true, true, true}, 2048, 200.0f, 1.0f},           // ultra
}};

/// Render scales this close count as equal: a value that went through text or a slider.
constexpr float kRenderScaleTolerance = 0.005f;

// Also indexed by the preset's value; the last entry doubles as the name for values out of range.
constexpr std::array<const char*, 5> kPresetNames = {"low", "medium", "high", "ultra", "custom"};

std::string AsciiLower(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    // Only A to Z change, whatever the locale, so bytes of non-ASCII characters pass through
    // untouched.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower;
}

// Case-sensitive: callers pass lowercased text and must write the patterns in lowercase.
bool ContainsAny(const std::string& text, std::initializer_list<std::string_view> patterns) {
  for (auto pattern : patterns) {
    if (text.find(pattern) != std::string::npos) return true;
  }
  return false;
}

bool IsAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

/// Whether word occurs with no letter directly before or after it.
bool ContainsWord(const std::string& text, std::string_view word) {
  // Restarts one character on, not one word on, so a rejected hit cannot hide an overlapping one.
  for (size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) {
    const bool startOk = at == 0 || !IsAsciiLetter(text[at - 1]);
    const size_t after = at + word.size();
    const bool endOk = after == text.size() || !IsAsciiLetter(text[after]);
    if (startOk && endOk) return true;
  }
  return false;
}

}  // namespace

void ApplyPreset(RenderSettings& s, QualityPreset preset) {
  const int index = static_cast<int>(preset);
  // Custom and any value cast from outside the enum stop here, before a field is written.
  if (index < 0 || index >= static_cast<int>(kPresetRows.size())) return;
  const PresetRow& row = kPresetRows[index];
  for (size_t i = 0; i < kPresetSwitches.size(); ++i) s.*kPresetSwitches[i] = row.switches[i];
  s.shadow_resolution = row.shadow_resolution;
  s.shadow_distance = row.shadow_distance;
  s.render_scale = row.render_scale;
  // The same for every row and hence not in the table; CurrentPreset tests these three as well,
  // and a change here has to be made there too.
  s.aa = AntiAliasing::Taa;
  s.bloom = true;
  s.sun_shadows = true;
}

QualityPreset CurrentPreset(const RenderSettings& s) {
  if (s.aa != AntiAliasing::Taa || !s.bloom || !s.sun_shadows) return QualityPreset::kCustom;
  for (size_t p = 0; p < kPresetRows.size(); ++p) {
    const PresetRow& row = kPresetRows[p];
    // The distance is compared exactly, the scale loosely: 0.852 still counts as medium's 0.85,
    // while 0.86 does not.
    bool match = s.shadow_resolution == row.shadow_resolution && s.shadow_distance == row.shadow_distance &&
                 std::fabs(s.render_scale - row.render_scale) < kRenderScaleTolerance;
    // With match in the loop condition, a mismatch above skips the switches, and the first
    // differing switch ends the loop with match false.
    for (size_t i = 0; match && i < kPresetSwitches.size(); ++i) match = s.*kPresetSwitches[i] == row.switches[i];
    if (match) return static_cast<QualityPreset>(p);
  }
  return QualityPreset::kCustom;
}

const char* QualityPresetName(QualityPreset preset) {
  const int index = static_cast<int>(preset);
  return index >= 0 && index < 4 ? kPresetNames[index] : kPresetNames[4];
}

bool ParseQualityPreset(std::string_view text, QualityPreset& preset) {
  const std::string lower = AsciiLower(text);
  // Stops before "custom", so that word is not accepted as a preset.
  for (int i = 0; i < 4; ++i) {
    if (lower == kPresetNames[i]) {
      preset = static_cast<QualityPreset>(i);
      return true;
    }
  }
  return false;
}

QualityPreset QualityForGpu(std::string_view rendererName, std::string_view vendorName) {
  const std::string r = AsciiLower(rendererName);
  const std::string v = AsciiLower(vendorName);

  // The order of the tests matters: each vendor's branch returns, so later tests see only names
  // the earlier ones let through.
  if (ContainsAny(r, {"llvmpipe", "softpipe", "swrast", "basic render", "gdi generic"})) return QualityPreset::kLow;

  if (ContainsAny(r, {"intel"}) || ContainsAny(v, {"intel"})) {
    // "Intel(R) UHD Graphics" has no "arc" and gets low, "Intel(R) Arc(TM) Graphics" gets medium,
    // and "Intel(R) Arc(TM) A770 Graphics" matches " a7" and gets high.
    if (!ContainsAny(r, {"arc"})) return QualityPreset::kLow;
    // Discrete Arc cards name their model; integrated Arc graphics do not.
    return ContainsAny(r, {" a3", " a5", " a7", " b5", " b7"}) ? QualityPreset::kHigh : QualityPreset::kMedium;
  }

  // "ati" has to be a whole word: "nvidia corporation" contains it too, but after the letter r.
  if (ContainsAny(r, {"amd", "radeon"}) || ContainsAny(v, {"amd"}) || ContainsWord(v, "ati")) {
    // The strongest integrated Radeons first; other integrated ones are weak.
    if (ContainsAny(r, {"680m", "760m", "780m", "880m", "890m", "8050s", "8060s"})) return QualityPreset::kMedium;
    // Catches names without a model number, such as "AMD Radeon(TM) Graphics"; "AMD Radeon RX
    // 6800" matches nothing here and gets high.
    if (ContainsAny(r, {"vega", "radeon(tm) graphics", "radeon graphics"})) return QualityPreset::kLow;
    return QualityPreset::kHigh;
  }

  // The leading space keeps the short patterns at the start of a word. Unknown GPUs fall through
  // to high.
  if (ContainsAny(r, {"geforce mx", " mx1", " mx2", " mx3", " mx4", " mx5"})) return QualityPreset::kMedium;
  return QualityPreset::kHigh;
}

AntiAliasing ParseAntiAliasing(std::string_view text) {
  if (text == "msaa") return AntiAliasing::Msaa;
  if (text == "off") return AntiAliasing::Off;
  return AntiAliasing::Taa;
}

const char* AntiAliasingName(AntiAliasing aa) {
  switch (aa) {
    case AntiAliasing::Taa: return "taa";
    case AntiAliasing::Msaa: return "msaa";
    case AntiAliasing::Off: break;
  }
  // Reached by Off and by values outside the enum.
  return "off";
}

}  // namespace qv
