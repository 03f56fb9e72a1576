#pragma once
// The heads-up display the frame draws over the scene: crosshair, prompt, script message, texts
// and bars, title card, recent script errors and the fade, on ImGui's foreground draw list; the
// stats overlay's text lines and the navigation mesh seen through the camera.
//
// These are free functions over plain inputs so that they draw the same in the running game and
// in a headless UI frame; `Application::DrawHud` and `Application::DrawStatsOverlay` gather the
// inputs. Texts from scripts, levels and peers are drawn as they are, never as format strings.
// Anything that falls outside the display is not drawn, so a script with thousands of texts or
// bars costs nothing beyond the screen's edge. Main thread, inside a UI frame.
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <glm/mat4x4.hpp>
#include <glm/vec2.hpp>
#include <glm/vec3.hpp>

struct ImDrawList;
struct ImFont;

namespace qv {

struct HudState;
struct NavDebugLine;

/// Pixels below the screen centre at which the interaction prompt is drawn.
inline constexpr float kPromptOffset = 24.0f;
/// The fade is drawn only above this value, so a fade that has all but ended costs nothing.
inline constexpr float kFadeThreshold = 0.001f;
/// The navigation mesh is drawn within this distance of the camera (m).
inline constexpr float kNavmeshViewDistance = 60.0f;
/// A control-help line is broken before an item that would make it longer than this (characters).
inline constexpr std::size_t kHelpLineLength = 60;

/// What the HUD shows besides the script's record, gathered each frame.
struct HudView {
  glm::vec2 display{0.0f};  // pixels
  bool paused = false;
  /// A script holds the camera: the view is not the player's, so no crosshair and no prompt.
  bool cameraHeld = false;
  /// A script shows the cursor.
  bool cursorVisible = false;
  bool controlsEnabled = true;
  /// A packaged game (game.json read): script errors never reach the screen.
  bool packaged = false;
  bool vrRunning = false;
  /// A VR controller points at the menu panel, at `pointer` (panel pixels).
  bool vrPanelPointed = false;
  glm::vec2 pointer{0.0f};
  /// The player looks at something that can be used or picked up.
  bool lookingAt = false;
  /// The 56 px and 26 px fonts; the current font stands in for a missing one.
  ImFont* titleFont = nullptr;
  ImFont* largeFont = nullptr;
};

/// The HUD in its order: VR panel pointer, crosshair and prompt, message, key/value texts, bars,
/// title card, recent errors (unpackaged runs), fade. The pause menu is the caller's.
void DrawHudLayer(ImDrawList& list, const HudState& hud, const HudView& view);

/// `text` horizontally centred on the display at `y`, in the current font scaled by `scale`, on
/// a dark rounded box 8 px wider and 4 px taller on each side. `colour` is ImGui's packed colour.
void DrawCentredLabel(ImDrawList& list, glm::vec2 display, float y, std::string_view text, std::uint32_t colour,
                      float scale);

/// The control help items ("[E] Open", ...) joined by two blanks into lines, a line broken
/// before an item when its length plus the item's would exceed `kHelpLineLength` characters.
/// Never an empty line, even before an item longer than a line.
std::vector<std::string> JoinHelpLines(std::span<const std::string> items);

/// The overlay's position line: the camera in Blender's axes (x, -z, y) and the movement state,
/// "Pos 1.0 -3.0 2.0  [ground]".
std::string PositionLine(glm::vec3 cameraPosition, bool flying, bool onGround);

/// The navigation mesh's lines within `kNavmeshViewDistance` of the camera, projected with
/// `viewProjection` onto a display of `display` pixels: segments with an end behind or near the
/// eye (clip w < 0.05) or far outside the view (|ndc| > 1.5) are skipped. Lines of closed
/// obstacle polygons are drawn red and thicker.
void DrawNavmeshLines(ImDrawList& list, std::span<const NavDebugLine> lines, const glm::mat4& viewProjection,
                      glm::vec3 cameraPosition, glm::vec2 display,
                      const std::function<bool(std::uint64_t polygon)>& closed);

}  // namespace qv
