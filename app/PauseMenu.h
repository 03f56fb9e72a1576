#pragma once
// The pause menu: one centred window with Resume, Restart level, Quit and a settings panel
// (sound, display, look, graphics options and key bindings). It edits the settings in place and
// tells the caller which button was pressed; the caller unpauses, saves and closes.
//
// Every slider clamps what it stores and ignores a number that is not finite, so nothing the
// player types reaches the camera, the input, the volume or settings.json out of range.
// Labels from scripts (control hints) are drawn as text, never as format strings.
// Main thread, inside a UI frame.
#include <optional>
#include <span>
#include <string>

#include "app/core/InputAction.h"

namespace qv {

class Input;
class PlayerController;
struct RenderSettings;
struct ControlHint;

/// The items of the "Quality" combo, in `QualityPreset` order.
inline constexpr const char* kQualityItems[] = {"Low (integrated graphics)", "Medium", "High", "Ultra", "Custom"};
/// The items of the "Anti-aliasing" combo; item i stores aa = 2 - i.
inline constexpr const char* kAntiAliasingItems[] = {"TAA (temporal)", "MSAA 4x", "Off"};
/// Actions the bindings table lists when no script gave control hints: forward to crouch.
inline constexpr int kMenuActionCount = 16;

/// What the menu shows and edits.
struct PauseMenuTargets {
  Input* input = nullptr;
  float* volume = nullptr;  // linear gain 0..1
  float* fov = nullptr;     // degrees
  PlayerController* player = nullptr;
  RenderSettings* render = nullptr;
  /// The panel is open; toggled by its button, kept across pauses.
  bool* settingsShown = nullptr;
  /// The rebind in progress is for the gamepad column.
  bool* rebindGamepad = nullptr;
  bool fullscreen = false;
  /// Test mode: no fullscreen box (the window mode is not the player's to change then).
  bool testMode = false;
  /// The level has a player: the mouse, stick, invert and third-person rows.
  bool playerEnabled = true;
  bool flyAllowed = true;
  bool vrRunning = false;
  bool gamepadConnected = false;
  /// The GPU offers variable-rate shading.
  bool vrsSupported = false;
  std::span<const ControlHint> hints;
};

enum class PauseMenuChoice { kNone, kResume, kRestart, kQuit };

struct PauseMenuResult {
  PauseMenuChoice choice = PauseMenuChoice::kNone;
  /// The fullscreen box was clicked: the window mode the player wants.
  std::optional<bool> fullscreen;
};

/// The "Paused" window for this frame.
PauseMenuResult DrawPauseMenuWindow(const PauseMenuTargets& targets);

/// Until the menu has been shown once, lays its window out unseen, as the UI library hides a new
/// window of automatic height in its first frame: so the menu is drawn in the very frame the game
/// pauses (a script's pause and screenshot in one update see it). Takes no input or focus.
void PreparePauseMenuWindow(const PauseMenuTargets& targets);

/// A float slider that clamps to [min, max] and leaves the value unchanged when the player types
/// something that is not a finite number; true when the value changed.
bool ClampedSlider(const char* label, float* value, float min, float max, const char* format);

/// "fly_up" as the menu shows it: "Fly up".
std::string ActionDisplayName(InputAction action);

}  // namespace qv
