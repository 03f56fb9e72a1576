// The pause menu's window: buttons, the settings panel and the bindings table.
#include "app/PauseMenu.h"

#include <imgui.h>
#include <imgui_internal.h>

#include <cctype>
#include <cfloat>
#include <cmath>
#include <vector>

#include "app/Input.h"
#include "render/core/RenderSettings.h"
#include "script/GameContext.h"
#include "sim/PlayerController.h"

namespace qv {
namespace {

constexpr float kWideWidth = 460.0f;  // with the settings panel
constexpr float kNarrowWidth = 280.0f;
constexpr float kButtonHeight = 34.0f;
// A width of -FLT_MIN makes Dear ImGui stretch the item to the right edge of the window's content;
// zero would size it to its text.
const ImVec2 kFullWidthButton(-FLT_MIN, kButtonHeight);

// A title between sections: this UI version has no separator with text, so a line and the text.
void SectionTitle(const char* title) {
  ImGui::Separator();
  ImGui::TextUnformatted(title);
}

// Tests the item submitted last, so the call has to follow its widget directly. The text goes
// through "%s" so that a percent sign in it is not read as a format.
void Tooltip(const char* text, ImGuiHoveredFlags flags = 0) {
  if (ImGui::IsItemHovered(flags)) ImGui::SetTooltip("%s", text);
}

// Tooltips of items that can be greyed out show while greyed out too.
void DisabledTooltip(const char* text) { Tooltip(text, ImGuiHoveredFlags_AllowWhenDisabled); }

struct BindingRow {
  std::string label;
  InputAction action;
};

// Hints from a script replace the whole list, in their own order, and flyAllowed is not consulted
// for them. Without hints the rows are the first kMenuActionCount actions, minus the three flying
// ones where flying is not allowed.
std::vector<BindingRow> BindingRows(std::span<const ControlHint> hints, bool flyAllowed) {
  std::vector<BindingRow> rows;
  if (!hints.empty()) {
    for (const ControlHint& hint : hints) rows.push_back({hint.label, hint.action});
    return rows;
  }
  for (int i = 0; i < kMenuActionCount; ++i) {
    auto action = static_cast<InputAction>(i);
    bool fly = action == InputAction::Fly || action == InputAction::FlyUp || action == InputAction::FlyDown;
    if (fly && !flyAllowed) continue;
    rows.push_back({ActionDisplayName(action), action});
  }
  return rows;
}

// Edits go straight through the pointers in `t` and count at once; only the window mode travels
// back through `result`. The player pointer is touched only when playerEnabled is set, while
// volume, fov and render are needed on every call.
void DrawSettings(const PauseMenuTargets& t, PauseMenuResult& result) {
  SectionTitle("Settings");
  ClampedSlider("Volume", t.volume, 0.0f, 1.0f, "%.3f");
  if (!t.testMode) {
    // A copy, so the box keeps showing the mode the caller reported. The result holds a value only
    // in the frame of a click, which tells "no change" apart from "turn off".
    bool fullscreen = t.fullscreen;
    if (ImGui::Checkbox("Fullscreen (F11)", &fullscreen)) result.fullscreen = fullscreen;
  }
  ClampedSlider("Field of view", t.fov, 50.0f, 110.0f, "%.0f");
  if (t.playerEnabled) {
    ClampedSlider("Mouse speed", &t.input->mouseSensitivity, 0.02f, 0.4f, "%.3f");
    ClampedSlider("Stick speed", &t.input->stickSensitivity, 40.0f, 400.0f, "%.0f");
    ImGui::Checkbox("Invert look", &t.input->invertY);
    if (t.player->viewSwitch) {
      ImGui::SameLine();
      ImGui::Checkbox("Third person", &t.player->thirdPerson);
    }
  }

  RenderSettings& r = *t.render;
  SectionTitle("Graphics");
  // The preset is not stored: it is worked out from the settings in each frame, so an option
  // changed by hand further down shows in this combo from the next frame.
  int preset = static_cast<int>(CurrentPreset(r));
  ImGui::SetNextItemWidth(220.0f);
  if (ImGui::Combo("Quality", &preset, kQualityItems, IM_ARRAYSIZE(kQualityItems))) {
    ApplyPreset(r, static_cast<QualityPreset>(preset));  // custom changes nothing
  }
  Tooltip("Sets everything below at once. Custom: changed by hand.");

  ImGui::Checkbox("Real-time GI", &r.gi);
  Tooltip("Light bouncing off walls and floors, traced every frame (on in Ultra). Costs a few ms.");
  ImGui::SameLine();
  ImGui::Checkbox("Path tracing (reference)", &r.path_tracing);
  Tooltip("Every light bounce traced: the true picture, clearing up while the view holds still");

  ImGui::Checkbox("Ambient occlusion", &r.ssao);
  ImGui::SameLine();
  ImGui::Checkbox("Bloom", &r.bloom);
  ImGui::SameLine();
  ImGui::Checkbox("Lamp shadows", &r.shadows);

  // Item i is mode 2 - i: TAA, MSAA, off.
  int aaItem = 2 - static_cast<int>(r.aa);
  // A mode outside 0 to 2 would index past the item names: 5 gives item -3, which is shown as item
  // 0. The stored mode stays as it is until the player picks an entry.
  if (aaItem < 0 || aaItem > 2) aaItem = 0;
  ImGui::SetNextItemWidth(180.0f);
  if (ImGui::Combo("Anti-aliasing", &aaItem, kAntiAliasingItems, IM_ARRAYSIZE(kAntiAliasingItems))) {
    r.aa = static_cast<AntiAliasing>(2 - aaItem);
  }
  // Read after the combo, so a new choice greys the dependent options out in the same frame.
  // Greying out leaves their stored values alone, and they are back when TAA is.
  const bool taa = r.aa == AntiAliasing::Taa;

  ImGui::SameLine();
  ImGui::BeginDisabled(!taa);
  ImGui::Checkbox("Reflections", &r.ssr);
  ImGui::EndDisabled();
  DisabledTooltip("Screen-space reflections on shiny surfaces (needs TAA)");

  ImGui::Checkbox("Volumetric fog", &r.volumetrics);
  Tooltip("Light shafts and glowing fog in levels that have them");
  ImGui::SameLine();
  ImGui::BeginDisabled(!taa);
  ImGui::Checkbox("Motion blur", &r.motion_blur);
  ImGui::EndDisabled();
  DisabledTooltip("Needs TAA");
  ImGui::SameLine();
  ImGui::Checkbox("Depth of field", &r.dof);
  Tooltip("Lens blur in levels and cutscenes that use it");

  ImGui::BeginDisabled(!taa);
  // The result of lround is unspecified for NaN and infinity, so those show as 100. A stored 0.754
  // shows as 75 but is written back only when the slider moves, so opening the menu does not round
  // it.
  int percent = std::isfinite(r.render_scale) ? static_cast<int>(std::lround(r.render_scale * 100.0f)) : 100;
  ImGui::SetNextItemWidth(180.0f);
  if (ImGui::SliderInt("Render scale", &percent, 50, 100, "%d%%", ImGuiSliderFlags_AlwaysClamp)) {
    r.render_scale = static_cast<float>(percent) / 100.0f;
  }
  ImGui::EndDisabled();
  DisabledTooltip("Renders fewer pixels and lets TAA rebuild the full picture: faster, a little softer");
  ImGui::SameLine();
  ImGui::BeginDisabled(!t.vrsSupported || !taa);
  ImGui::Checkbox("Variable rate shading", &r.vrs);
  ImGui::EndDisabled();
  DisabledTooltip(t.vrsSupported ? "Shades flat parts of the picture at a coarser rate (needs TAA)"
                                 : "Needs an NVIDIA RTX / GTX 16 series or newer GPU");
}

void DrawBindings(const PauseMenuTargets& t) {
  SectionTitle(t.gamepadConnected ? "Controls (gamepad connected)" : "Controls");
  Input& input = *t.input;
  // Read once before the rows, so a button clicked below shows its "press a..." text from the next
  // frame. Input names only the action being rebound; rebindGamepad tells which of the two columns
  // is waiting.
  std::optional<InputAction> rebinding = input.RebindingAction();
  if (ImGui::BeginTable("bindings", 3, ImGuiTableFlags_SizingStretchProp)) {
    // Weights of their own: measured from full-width buttons, the key columns would have none.
    for (int column = 0; column < 3; ++column)
      ImGui::TableSetupColumn(nullptr, ImGuiTableColumnFlags_WidthStretch, 1.0f);
    std::vector<BindingRow> rows = BindingRows(t.hints, t.flyAllowed);
    for (int i = 0; i < static_cast<int>(rows.size()); ++i) {
      const BindingRow& row = rows[static_cast<std::size_t>(i)];
      // Rows can carry equal button texts, as when two actions share a key. The row number keeps
      // their widget IDs apart, and the ##key and ##pad endings do the same for the two columns.
      ImGui::PushID(i);
      ImGui::TableNextRow();
      ImGui::TableNextColumn();
      ImGui::TextUnformatted(row.label.c_str());
      ImGui::TableNextColumn();
      if (t.vrRunning) {
        ImGui::TextUnformatted(VrControlName(row.action));
        ImGui::TableNextColumn();
      } else {
        // An empty optional equals no action, so no row matches while nothing is being rebound.
        const bool rebindingRow = rebinding == row.action;
        std::string keyLabel = rebindingRow && !*t.rebindGamepad ? "press a key..." : input.KeyboardLabel(row.action);
        if (ImGui::Button((keyLabel + "##key").c_str(), ImVec2(-FLT_MIN, 0.0f))) {
          input.StartRebind(row.action, false);
          *t.rebindGamepad = false;
        }
        ImGui::TableNextColumn();
        std::string padLabel = rebindingRow && *t.rebindGamepad ? "press a button..." : input.GamepadLabel(row.action);
        if (ImGui::Button((padLabel + "##pad").c_str(), ImVec2(-FLT_MIN, 0.0f))) {
          input.StartRebind(row.action, true);
          *t.rebindGamepad = true;
        }
      }
      ImGui::PopID();
    }
    ImGui::EndTable();
  }
  if (ImGui::Button("Reset controls")) input.ResetBindings();
}

}  // namespace

// The clamp covers typed numbers as well as dragging: 500 typed into a slider ending at 110 stores
// 110. If the value was 110 already, the result is false, since the return compares with the value
// before the edit.
bool ClampedSlider(const char* label, float* value, float min, float max, const char* format) {
  const float before = *value;
  if (!ImGui::SliderFloat(label, value, min, max, format, ImGuiSliderFlags_AlwaysClamp)) return false;
  // The clamp lets NaN through (every comparison with it is false).
  if (!std::isfinite(*value)) *value = before;
  return *value != before;
}

std::string ActionDisplayName(InputAction action) {
  std::string name = InputActionName(action);
  for (char& c : name) {
    if (c == '_') c = ' ';
  }
  // The cast matters because toupper is undefined for negative values, which a plain char can
  // hold.
  if (!name.empty()) name[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(name[0])));
  return name;
}

namespace {

// Dear ImGui identifies the window by this name, so Begin and FindWindowByName must use the same
// one.
constexpr const char* kWindowName = "Paused";

// Draws both the real menu and the unseen layout pass; non-zero extraFlags mark the latter.
PauseMenuResult DrawWindow(const PauseMenuTargets& t, ImGuiWindowFlags extraFlags) {
  PauseMenuResult result;
  const ImGuiIO& io = ImGui::GetIO();
  // Set in every frame with a centred pivot, so the window stays in the middle when the display is
  // resized or the panel changes its height.
  ImGui::SetNextWindowPos(ImVec2(io.DisplaySize.x / 2.0f, io.DisplaySize.y / 2.0f), ImGuiCond_Always,
                          ImVec2(0.5f, 0.5f));
  ImGui::SetNextWindowSize(ImVec2(*t.settingsShown ? kWideWidth : kNarrowWidth, 0.0f), ImGuiCond_Always);
  const ImGuiWindowFlags flags = ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoCollapse;
  if (ImGui::Begin(kWindowName, nullptr, flags | extraFlags)) {
    // Gives focus to the next widget, Resume, so keyboard and gamepad start there. The unseen pass
    // must not take focus and skips it.
    if (ImGui::IsWindowAppearing() && extraFlags == 0) ImGui::SetKeyboardFocusHere();
    if (ImGui::Button("Resume", kFullWidthButton)) result.choice = PauseMenuChoice::kResume;
    if (ImGui::Button("Restart level", kFullWidthButton)) result.choice = PauseMenuChoice::kRestart;
    // The panel is drawn or dropped in this same frame, but the width was set above, so it changes
    // from 280 to 460 or back one frame later.
    if (ImGui::Button(*t.settingsShown ? "Hide controls" : "Settings & controls", kFullWidthButton)) {
      *t.settingsShown = !*t.settingsShown;
    }
    if (*t.settingsShown) {
      DrawSettings(t, result);
      DrawBindings(t);
    }
    ImGui::Separator();
    if (ImGui::Button("Quit", kFullWidthButton)) result.choice = PauseMenuChoice::kQuit;
  }
  // Dear ImGui requires End after every Begin, even one that returned false.
  ImGui::End();
  return result;
}

}  // namespace

PauseMenuResult DrawPauseMenuWindow(const PauseMenuTargets& targets) { return DrawWindow(targets, 0); }

void PreparePauseMenuWindow(const PauseMenuTargets& targets) {
  // The window is known from its first Begin onwards, so the layout work below happens at most
  // once, and not at all if the menu was already drawn.
  if (ImGui::FindWindowByName(kWindowName)) return;
  // Laid out with the panel open, its largest form, without taking input or focus.
  PauseMenuTargets open = targets;
  bool shown = true;
  bool gamepad = *targets.rebindGamepad;
  open.settingsShown = &shown;
  open.rebindGamepad = &gamepad;
  DrawWindow(open, ImGuiWindowFlags_NoInputs | ImGuiWindowFlags_NoFocusOnAppearing | ImGuiWindowFlags_NoNav);
}

}  // namespace qv
