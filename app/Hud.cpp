// The HUD layer and the overlay's text lines and navigation-mesh lines.
#include "app/Hud.h"

#include <imgui.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdio>

#include "script/GameContext.h"
#include "sim/Navigation.h"

namespace qv {
namespace {

// Lengths are display pixels, apart from the heights marked as fractions of the display and the
// font factor kMessageScale.
constexpr float kCrosshairRadius = 2.5f;
constexpr float kPointerDot = 6.0f;
constexpr float kPointerRing = 9.0f;
constexpr float kPointerRingThickness = 2.5f;
constexpr float kMessageHeight = 0.22f;  // of the display height
constexpr float kMessageScale = 1.6f;
constexpr float kTitleHeight = 0.3f;  // of the display height
constexpr float kSubtitleGap = 6.0f;
constexpr float kTextTop = 12.0f;
constexpr float kTextGap = 10.0f;
constexpr float kBarBottom = 34.0f;  // first bar's top, above the display's bottom
constexpr float kBarStep = 26.0f;
// The dark trough runs from x 22 to 286, so a full bar from 24 to 284 leaves a 2 px rim on each
// side.
constexpr float kBarWidth = 260.0f;
constexpr float kErrorBottom = 20.0f;
constexpr float kErrorStep = 18.0f;

// 0..1 to an alpha byte; NaN counts as 0.
int Alpha(float amount) {
  // Written as a negation because a comparison with NaN is false; `amount <= 0` would let NaN
  // through to an undefined float-to-int cast.
  if (!(amount > 0.0f)) return 0;
  // The added half rounds to nearest: 0.5 becomes 128, and 1 or more becomes 255.
  return static_cast<int>(std::min(amount, 1.0f) * 255.0f + 0.5f);
}

ImVec2 ToIm(glm::vec2 v) { return ImVec2(v.x, v.y); }

// ImGui takes begin and end pointers; passing the end spares a string_view the terminating zero it
// may not have.
const char* End(std::string_view text) { return text.data() + text.size(); }

ImFont* FontOr(ImFont* font) { return font ? font : ImGui::GetFont(); }

// A text of one font at its own size, centred on the display at y; returns its height.
float DrawCentredText(ImDrawList& list, ImFont* font, float centreX, float y, std::string_view text, ImU32 colour,
                      ImU32 shadow) {
  // FLT_MAX and 0 switch off the width limit and wrapping, so only line breaks in the text itself
  // start a new line.
  ImVec2 size = font->CalcTextSizeA(font->FontSize, FLT_MAX, 0.0f, text.data(), End(text));
  float x = centreX - size.x / 2.0f;
  // Drawn first so that the text covers it. Colour 0 means no shadow; black at alpha 0 packs to 0
  // as well, so a fully faded shadow is skipped too.
  if (shadow != 0) list.AddText(font, font->FontSize, ImVec2(x + 2.0f, y + 3.0f), shadow, text.data(), End(text));
  list.AddText(font, font->FontSize, ImVec2(x, y), colour, text.data(), End(text));
  return size.y;
}

// Counts code points by skipping UTF-8 continuation bytes (10xxxxxx): a letter stored as 0xC3 0xA9
// counts once.
std::size_t Utf8Length(std::string_view text) {
  return static_cast<std::size_t>(
      std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

}  // namespace

void DrawCentredLabel(ImDrawList& list, glm::vec2 display, float y, std::string_view text, std::uint32_t colour,
                      float scale) {
  ImFont* font = ImGui::GetFont();
  float fontSize = ImGui::GetFontSize() * scale;
  ImVec2 size = font->CalcTextSizeA(fontSize, FLT_MAX, 0.0f, text.data(), End(text));
  float x = display.x / 2.0f - size.x / 2.0f;
  list.AddRectFilled(ImVec2(x - 8.0f, y - 4.0f), ImVec2(x + size.x + 8.0f, y + size.y + 4.0f), IM_COL32(0, 0, 0, 120),
                     4.0f);
  list.AddText(font, fontSize, ImVec2(x, y), colour, text.data(), End(text));
}

// Everything goes to one draw list in call order, so later items cover earlier ones, and the fade
// at the end darkens all that was drawn here before it.
void DrawHudLayer(ImDrawList& list, const HudState& hud, const HudView& view) {
  const float width = view.display.x, height = view.display.y;
  const ImVec2 centre(width / 2.0f, height / 2.0f);

  if (view.vrRunning && view.vrPanelPointed) {
    list.AddCircleFilled(ToIm(view.pointer), kPointerDot, IM_COL32(255, 255, 255, 230));
    list.AddCircle(ToIm(view.pointer), kPointerRing, IM_COL32(40, 120, 255, 230), 0, kPointerRingThickness);
  }

  // Crosshair and prompt belong to a player in control. In VR only the crosshair is dropped; the
  // prompt stays.
  if (!view.paused && !view.cameraHeld && !view.cursorVisible && view.controlsEnabled) {
    if (!view.vrRunning) {
      list.AddCircleFilled(centre, kCrosshairRadius,
                           view.lookingAt ? IM_COL32(255, 220, 120, 230) : IM_COL32(255, 255, 255, 160));
    }
    if (!hud.prompt.empty()) {
      DrawCentredLabel(list, view.display, centre.y + kPromptOffset, hud.prompt, IM_COL32(255, 255, 255, 255), 1.0f);
    }
  }

  // messageTime doubles as the text's opacity: opaque from 1 upwards, proportional below, so 0.25
  // gives alpha 64.
  if (hud.messageTime > 0.0f && !hud.message.empty()) {
    DrawCentredLabel(list, view.display, kMessageHeight * height, hud.message,
                     IM_COL32(255, 255, 255, Alpha(hud.messageTime)), kMessageScale);
  }

  float y = kTextTop;
  // The key is not drawn. Each row starts below the measured height of the one before, so a text
  // with line breaks pushes the rest down.
  for (const auto& [key, text] : hud.values) {
    if (y > height) break;  // the rest lie further down, off the screen
    ImVec2 size = ImGui::CalcTextSize(text.data(), End(text));
    // Right-aligned: the text ends 16 px from the display's edge and its box reaches 8 px further
    // on both sides.
    list.AddRectFilled(ImVec2(width - size.x - 24.0f, y - 3.0f), ImVec2(width - 8.0f, y + size.y + 3.0f),
                       IM_COL32(0, 0, 0, 120), 4.0f);
    list.AddText(ImVec2(width - size.x - 16.0f, y), IM_COL32(255, 255, 255, 255), text.data(), End(text));
    y += size.y + kTextGap;
  }

  // Bars stack upwards from the bottom: on a 720 px high display the first is at y 686, the second
  // at 660.
  y = height - kBarBottom;
  for (const auto& [name, bar] : hud.bars) {
    if (y + 16.0f < 0.0f) break;  // the rest lie further up, off the screen
    list.AddRectFilled(ImVec2(22.0f, y - 2.0f), ImVec2(286.0f, y + 16.0f), IM_COL32(0, 0, 0, 150), 4.0f);
    ImU32 fill = ImGui::ColorConvertFloat4ToU32(ImVec4(bar.colour.r, bar.colour.g, bar.colour.b, 230.0f / 255.0f));
    // Keeps the fill inside its trough: 1.5 draws the full 260 px, -1 a width of 0.
    float fraction = std::clamp(bar.fill, 0.0f, 1.0f);
    list.AddRectFilled(ImVec2(24.0f, y), ImVec2(24.0f + kBarWidth * fraction, y + 14.0f), fill, 3.0f);
    list.AddText(ImVec2(294.0f, y - 3.0f), IM_COL32(255, 255, 255, 200), name.data(), End(name));
    y -= kBarStep;
  }

  if (hud.titleTime > 0.0f && !hud.titleText.empty()) {
    // Title, shadow and subtitle fade in proportion: at 0.5 their alphas are 128, 80 and 115.
    float a = std::clamp(hud.titleTime, 0.0f, 1.0f);
    float top = kTitleHeight * height;
    float titleHeight =
        DrawCentredText(list, FontOr(view.titleFont), centre.x, top, hud.titleText, IM_COL32(255, 236, 200, Alpha(a)),
                        IM_COL32(0, 0, 0, Alpha(a * 160.0f / 255.0f)));
    if (!hud.subtitleText.empty()) {
      DrawCentredText(list, FontOr(view.largeFont), centre.x, top + titleHeight + kSubtitleGap, hud.subtitleText,
                      IM_COL32(230, 230, 230, Alpha(a * 230.0f / 255.0f)), 0);
    }
  }

  if (!view.packaged) {
    y = height - kErrorBottom;
    // Walks from the back, so the last entry takes the bottom row and earlier ones stack above it.
    for (auto error = hud.errors.rbegin(); error != hud.errors.rend(); ++error, y -= kErrorStep) {
      list.AddText(ImVec2(12.0f, y), IM_COL32(255, 90, 90, 255), error->data(), End(*error));
    }
  }

  if (hud.fade > kFadeThreshold) {
    list.AddRectFilled(ImVec2(0.0f, 0.0f), ImVec2(width, height), IM_COL32(0, 0, 0, Alpha(hud.fade)));
  }
}

std::vector<std::string> JoinHelpLines(std::span<const std::string> items) {
  std::vector<std::string> lines;
  std::string line;
  for (const std::string& item : items) {
    // The two blanks are not part of the sum: items of 30 and 30 characters share a line of 62.
    // The empty check lets an overlong item stand on a line of its own.
    if (!line.empty() && Utf8Length(line) + Utf8Length(item) > kHelpLineLength) {
      lines.push_back(std::move(line));
      // A moved-from string has an unspecified value, so it must be cleared before it is appended
      // to.
      line.clear();
    }
    if (!line.empty()) line += "  ";
    line += item;
  }
  if (!line.empty()) lines.push_back(std::move(line));
  return lines;
}

std::string PositionLine(glm::vec3 cameraPosition, bool flying, bool onGround) {
  // Large enough for extreme values: three floats of up to 42 characters each plus 16 for the rest
  // make 142.
  char text[160];
  std::snprintf(text, sizeof text, "Pos %.1f %.1f %.1f  %s", cameraPosition.x, -cameraPosition.z, cameraPosition.y,
                flying ? "[FLY]" : (onGround ? "[ground]" : "[air]"));
  return text;
}

void DrawNavmeshLines(ImDrawList& list, std::span<const NavDebugLine> lines, const glm::mat4& viewProjection,
                      glm::vec3 cameraPosition, glm::vec2 display,
                      const std::function<bool(std::uint64_t polygon)>& closed) {
  auto project = [&](glm::vec3 point, ImVec2& screen) {
    glm::vec4 clip = viewProjection * glm::vec4(point, 1.0f);
    // Rejects points behind the eye or so close that the division would blow up; the negated form
    // rejects NaN too, as do the tests below.
    if (!(clip.w >= 0.05f)) return false;
    float x = clip.x / clip.w, y = clip.y / clip.w;
    if (!(std::fabs(x) <= 1.5f && std::fabs(y) <= 1.5f)) return false;
    // NDC y points up but display y points down, hence 1 - y: on 1920 x 1080, NDC (0, 0.5) lands
    // at (960, 270).
    screen = ImVec2((x + 1.0f) / 2.0f * display.x, (1.0f - y) / 2.0f * display.y);
    return true;
  };
  for (const NavDebugLine& line : lines) {
    // Only the line's start is measured, so a line starting in range is drawn even if it ends
    // beyond it.
    if (!(glm::length(line.from - cameraPosition) <= kNavmeshViewDistance)) continue;
    ImVec2 a, b;
    // A segment with one rejected end is dropped whole, not clipped.
    if (!project(line.from, a) || !project(line.to, b)) continue;
    // An empty function counts every polygon as open; calling it would throw.
    if (closed && closed(line.polygon)) {
      list.AddLine(a, b, IM_COL32(255, 60, 40, 220), 2.0f);
    } else {
      list.AddLine(a, b, IM_COL32(40, 220, 255, 140), 1.0f);
    }
  }
}

}  // namespace qv
