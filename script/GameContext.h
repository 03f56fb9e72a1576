#pragma once
// What the scripts and the multiplayer service reach of the running application: pointers to
// the services, the state of the running level, the requests that scripts leave here and the
// frame carries out later in the same frame, and what lasts the whole run. Main thread only, so
// no field needs a lock. The application fills it; a field arrives with the code that reads it.
#include <glm/vec2.hpp>
#include <glm/vec3.hpp>
#include <glm/vec4.hpp>
#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "app/core/InputAction.h"
#include "scene/Entity.h"
#include "sim/Destruction.h"

struct ImFont;

namespace qv {

class Scene;
class PhysicsWorld;
class AudioSystem;
class Window;
struct Camera;
class Input;
class Navigation;
class Renderer;
struct FrameReport;
class PlayerController;
class ScriptNetwork;
class ScriptStreaming;
class PluginManager;
class ScriptDevices;
struct PreparedGltf;

/// What scripts put on the HUD.
struct HudState {
  struct Bar {
    float fill = 1.0f;  // 0..1
    glm::vec3 colour{0.9f, 0.2f, 0.2f};
  };
  std::string message;
  float messageTime = 0.0f;  // seconds left
  std::map<std::string, std::string> values;
  std::string prompt;
  std::vector<std::string> errors;  // the last six script errors, "<script>: <message>"
  std::map<std::string, Bar> bars;
  std::string titleText;
  std::string subtitleText;
  float titleTime = 0.0f;  // seconds left
  float fade = 0.0f;       // 0 clear .. 1 black
  float fadeTarget = 0.0f;
  float fadeSpeed = 1.0f;  // per second
};

/// One line of a script's key help: what the player presses for `action`, then `label`.
struct ControlHint {
  std::string label;
  InputAction action = InputAction::Forward;
};

/// A ray the player aims with, in engine space: a VR controller's, when it is valid this frame.
struct AimRay {
  bool valid = false;
  glm::vec3 origin{0.0f};
  glm::vec3 direction{0.0f, 0.0f, -1.0f};
};

/// The headset as the game sees it, in engine axes and world space; the resting values on the
/// desktop.
struct VrHeadRecord {
  bool valid = false;
  glm::vec3 position{0.0f};
  glm::vec3 forward{0.0f, 0.0f, -1.0f};
  glm::vec3 up{0.0f, 1.0f, 0.0f};
};

/// One controller: its grip pose, where it points, and its controls.
struct VrHandRecord {
  bool active = false;  // tracked
  glm::vec3 position{0.0f};
  glm::vec3 forward{0.0f, 0.0f, -1.0f};
  glm::vec3 up{0.0f, 1.0f, 0.0f};
  glm::vec3 aimPosition{0.0f};
  glm::vec3 aimForward{0.0f, 0.0f, -1.0f};
  float trigger = 0.0f;  // 0..1
  float grip = 0.0f;     // 0..1, the squeeze
  bool primary = false;
  bool secondary = false;
  bool stickClick = false;
  float stickX = 0.0f;
  float stickY = 0.0f;
};

/// A script's vibration request, sent to the controller in the next frame.
struct HapticRequest {
  float seconds = 0.1f;
  float amplitude = 0.5f;
  bool right = true;
};

/// At most this many vibration requests a frame; more are dropped.
inline constexpr std::size_t kMaxHapticRequests = 64;

/// The services, set once by the start-up; null where a run has none.
struct GameServices {
  Scene* scene = nullptr;
  PhysicsWorld* physics = nullptr;
  AudioSystem* audio = nullptr;
  Window* window = nullptr;
  Camera* camera = nullptr;
  Input* input = nullptr;
  Navigation* navigation = nullptr;
  Renderer* renderer = nullptr;
  /// The last frame's report of the renderer that draws, OpenGL or Vulkan (with --vulkan the
  /// OpenGL renderer above never draws); without it scripts read `renderer`'s.
  const FrameReport* frameReport = nullptr;
  PlayerController* playerController = nullptr;
  /// The multiplayer service as the scripts ask it.
  ScriptNetwork* net = nullptr;
  /// The world streaming of the running level, as the scripts read it.
  const ScriptStreaming* streaming = nullptr;
  PluginManager* plugins = nullptr;
  /// The input devices and the window as the scripts ask them.
  ScriptDevices* devices = nullptr;
  /// Imports a glTF model file under a parent entity of the scene; its top-level entities, none
  /// when nothing was imported. The importer sits above the scripts, so the start-up hands it in.
  std::function<std::vector<Entity>(const std::string& path, Entity parent)> importModel;
  /// The same for a file prepared on a worker thread (world streaming's cells).
  std::function<std::vector<Entity>(PreparedGltf& prepared, Entity parent)> importPrepared;
};

/// Everything that belongs to one level: a level start replaces it whole with a fresh one, so
/// nothing a script changed leaks into the next level.
struct LevelState {
  /// Every level fades in from black over 0.8 s.
  HudState hud{.fade = 1.0f, .fadeTarget = 0.0f, .fadeSpeed = 1.25f};
  float timeScale = 1.0f;
  /// The camera stays where the level put it (a fixed camera, or no player).
  bool cameraHeld = false;
  bool cursorVisible = false;
  /// The entity the player looks at within reach, for the prompt and `looking_at`.
  Entity focusEntity = kNullEntity;
  // What the player may do.
  bool controlsEnabled = true;
  bool respawnAllowed = true;
  bool carryAllowed = true;
  bool flyAllowed = true;
  bool crouchAllowed = true;
  bool pauseAllowed = true;
  bool aiming = false;
  std::string aimItem;
  float aimAmount = 0.0f;
  bool crouched = false;
  bool crouchRequest = false;
  glm::vec2 cameraKick{0.0f};  // pitch, yaw in degrees
  bool showPlayerBody = true;
  bool scriptMove = false;
  glm::vec2 scriptMoveAxes{0.0f};
  bool scriptSprint = false;
  std::vector<ControlHint> controlHints;
};

/// What the pause menu opens with when a script asks for it.
enum class MenuRequest { None, Pause, Settings };

/// Requests scripts leave for the frame, carried out after the scripts' update in this order.
struct ScriptRequests {
  MenuRequest menu = MenuRequest::None;
  bool quit = false;
  bool restart = false;
  /// The level file to change to, relative to the running level's folder.
  std::string level;
  bool respawn = false;
  std::vector<BreakRequest> breaks;
  /// A screenshot to write at the end of the frame.
  std::string screenshot;
  /// Read the finished frame into GameContext::capturePixels.
  bool capture = false;
};

struct GameContext {
  GameServices services;
  LevelState level;
  ScriptRequests requests;

  // The whole run.
  std::string title = "Quorvane";
  Entity playerEntity = kNullEntity;
  float gameTime = 0.0f;
  /// Where the next spawn puts the player: a checkpoint, else the entity of this name.
  std::string spawnName;
  bool checkpointSet = false;
  glm::vec3 checkpointPosition{0.0f};
  /// The scripts' `game` table handed to the next level, and the one a restart goes back to.
  std::string carriedState;
  std::string checkpointState;
  bool inUiFrame = false;
  bool navmeshView = false;
  /// VR runs (or its desktop test mode): the application refreshes the records every frame.
  bool vrActive = false;
  /// Where the aiming (right) controller points, for the player and `camera.aim`.
  AimRay vrAim;
  VrHeadRecord vrHead;
  VrHandRecord vrHands[2];  // left, right
  /// Vibration asked for by scripts, sent and emptied by the next frame's VR step.
  std::vector<HapticRequest> hapticQueue;
  ImFont* titleFont = nullptr;
  ImFont* largeFont = nullptr;
  std::vector<unsigned char> capturePixels;  // RGB, rows bottom-up
  glm::ivec2 captureSize{0};
  std::vector<std::pair<std::string, std::string>> testScripts;  // (file name, source)
};

}  // namespace qv
