// The player and camera functions of the Lua API: scripts take over or restrict the local player
// (its controls, movement, aim, crouch and body) and read, place, aim, recoil and reconfigure the
// camera. They only write GameContext flags and Camera or PlayerController fields; the frame
// applies them.
#include <algorithm>
#include <cmath>
#include <string>
#include <tuple>

#include "scene/Camera.h"
#include "script/GameContext.h"
#include "script/ScriptConventions.h"
#include "script/ScriptDevices.h"
#include "script/ScriptSystemImpl.h"
#include "sim/PlayerController.h"

namespace qv {
namespace {

constexpr double kRadiansToDegrees = 57.29578;
/// A camera closer to its target than this (m) has no direction to look in.
constexpr float kMinAimDistance = 1e-6f;
/// |n.y| from which camera.set looks straight up or down and keeps the default heading.
constexpr float kStraightUpOrDown = 0.9999f;
constexpr float kMinBoomDistance = 0.5f;
constexpr float kMinOrthoHeight = 0.01f;

bool IsNumber(const sol::object& value) { return value.get_type() == sol::type::number; }

}  // namespace

void ScriptSystem::Impl::BindPlayer() {
  sol::state& state = *lua;
  state.set_function("player_controls", [this](bool on) { context->level.controlsEnabled = on; });
  state.set_function("player_aim", [this](bool on, sol::optional<std::string> child) {
    context->level.aiming = on;
    if (child) context->level.aimItem = *child;
  });
  state.set_function("player_aim_amount", [this]() { return context->level.aimAmount; });
  state.set_function("player_options", [this](sol::object options) {
    const auto v = ReadFields(options, "player_options", {"respawn_key", "carrying", "fly", "crouch"});
    LevelState& level = context->level;
    bool* flags[] = {&level.respawnAllowed, &level.carryAllowed, &level.flyAllowed, &level.crouchAllowed};
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (v[i].get_type() == sol::type::boolean) *flags[i] = v[i].as<bool>();
    }
  });
  state.set_function("show_player_body", [this](bool on) { context->level.showPlayerBody = on; });
  state.set_function("player_crouching", [this]() { return context->level.crouched; });
  state.set_function("player_crouch", [this](bool on) { context->level.crouchRequest = on; });
  // Without arguments the scripted move ends; the frame walks the player by the vector, which is
  // not clamped, so 2 walks at twice the speed.
  state.set_function("move_player", [this](sol::object x, sol::object y, sol::optional<bool> sprint) {
    const double dx = IsNumber(x) ? x.as<double>() : 0.0;
    const double dy = IsNumber(y) ? y.as<double>() : 0.0;
    if (!CheckFinite("move_player", "the movement", {dx, dy})) return;
    context->level.scriptMove = IsNumber(x);
    context->level.scriptMoveAxes = glm::vec2(static_cast<float>(dx), static_cast<float>(dy));
    context->level.scriptSprint = sprint.value_or(false);
  });
}

void ScriptSystem::Impl::BindCamera() {
  sol::state& state = *lua;
  sol::table camera = state.create_named_table("camera");
  // Every function answers neutrally without a camera (a test level without a window).
  auto cam = [this]() { return context->services.camera; };

  camera.set_function("position", [cam]() { return cam() ? EngineToScript(cam()->position) : glm::vec3(0.0f); });
  camera.set_function("forward", [cam]() { return cam() ? EngineToScript(cam()->Forward()) : glm::vec3(0.0f); });
  // VR aims with the controller; the desktop with the view.
  camera.set_function("aim", [this, cam]() {
    if (context->vrActive && context->vrAim.valid) {
      return std::make_tuple(EngineToScript(context->vrAim.origin), EngineToScript(context->vrAim.direction));
    }
    if (!cam()) return std::make_tuple(glm::vec3(0.0f), glm::vec3(0.0f));
    return std::make_tuple(EngineToScript(cam()->position), EngineToScript(cam()->Forward()));
  });
  camera.set_function("set", [this, cam](const glm::vec3& position, sol::optional<glm::vec3> target) {
    if (!CheckFinite("camera.set", "the position", {position.x, position.y, position.z})) return;
    if (target && !CheckFinite("camera.set", "the target", {target->x, target->y, target->z})) return;
    Camera* c = cam();
    if (!c) return;
    context->level.cameraHeld = true;
    c->position = ScriptToEngine(position);
    if (!target) return;
    const glm::vec3 d = ScriptToEngine(*target) - c->position;
    const float length = std::sqrt(glm::dot(d, d));
    // A target at the camera gives no direction: dividing by it would make both angles NaN.
    if (!(length >= kMinAimDistance)) return;
    const glm::vec3 n = d / length;
    c->pitch = static_cast<float>(std::asin(std::clamp(static_cast<double>(n.y), -1.0, 1.0)) * kRadiansToDegrees);
    c->yaw = std::abs(n.y) < kStraightUpOrDown ? static_cast<float>(std::atan2(n.z, n.x) * kRadiansToDegrees) : -90.0f;
  });
  camera.set_function("release", [this]() { context->level.cameraHeld = false; });
  camera.set_function("view", [this](sol::object mode) -> std::string {
    PlayerController* player = context->services.playerController;
    auto applyMode = [this, player](const std::string& text) {
      if (text == "third" || text == "first") {
        if (player) player->thirdPerson = text == "third";
      } else {
        ReportError("camera.view", "use \"first\" or \"third\", not \"" + text + "\"");
      }
    };
    if (mode.get_type() == sol::type::string) {
      applyMode(mode.as<std::string>());
    } else if (mode.get_type() == sol::type::table) {
      const auto v = ReadFields(mode, "camera.view", {"mode", "distance", "shoulder", "switch"});
      if (v[0].get_type() == sol::type::string) applyMode(v[0].as<std::string>());
      if (player) {
        if (IsNumber(v[1]) && CheckFinite("camera.view", "the distance", {v[1].as<double>()})) {
          player->boomDistance = static_cast<float>(v[1].as<double>());
        }
        player->boomDistance = std::max(kMinBoomDistance, player->boomDistance);
        if (IsNumber(v[2]) && CheckFinite("camera.view", "the shoulder offset", {v[2].as<double>()})) {
          player->shoulderOffset = static_cast<float>(v[2].as<double>());
        }
        if (v[3].get_type() == sol::type::boolean) player->viewSwitch = v[3].as<bool>();
      }
    }
    return player && player->thirdPerson ? "third" : "first";
  });
  // A field of view of 0 or 180 degrees or beyond has no projection.
  auto fovUsable = [this](double degrees, const char* where) {
    if (!CheckFinite(where, "the field of view", {degrees})) return false;
    if (degrees > 0.0 && degrees < 180.0) return true;
    ReportError(where, "the field of view must lie between 0 and 180 degrees; ignored");
    return false;
  };
  camera.set_function("fov", [cam, fovUsable](double degrees) {
    if (fovUsable(degrees, "camera.fov") && cam()) cam()->fov = static_cast<float>(degrees);
  });
  // The kick turns the view at once; the frame turns it back by the recovery over a few tenths
  // of a second.
  camera.set_function("kick", [this, cam](double pitch, sol::optional<double> yaw, sol::optional<double> recover) {
    const double y = yaw.value_or(0.0);
    const double r = recover.value_or(0.6);
    if (!CheckFinite("camera.kick", "the kick", {pitch, y, r}) || !cam()) return;
    const float share = std::clamp(static_cast<float>(r), 0.0f, 1.0f);
    Camera& c = *cam();
    c.pitch = std::clamp(static_cast<float>(pitch) + c.pitch, -kMaxPitch, kMaxPitch);
    c.yaw -= static_cast<float>(y);
    context->level.cameraKick.x += share * static_cast<float>(pitch);
    context->level.cameraKick.y -= share * static_cast<float>(y);
  });
  camera.set_function("ortho", [this, cam](sol::object size) -> sol::optional<float> {
    Camera* c = cam();
    if (!c) return sol::nullopt;
    if (IsNumber(size)) {
      if (CheckFinite("camera.ortho", "the view height", {size.as<double>()})) {
        c->orthoSize = std::max(kMinOrthoHeight, static_cast<float>(size.as<double>()));
        c->orthographic = true;
      }
    } else if (size.get_type() == sol::type::table) {
      const auto v = ReadFields(size, "camera.ortho", {"size"});
      if (IsNumber(v[0]) && CheckFinite("camera.ortho", "the view height", {v[0].as<double>()})) {
        c->orthoSize = static_cast<float>(v[0].as<double>());
      }
      c->orthoSize = std::max(kMinOrthoHeight, c->orthoSize);
      c->orthographic = true;
    } else if (size.get_type() == sol::type::boolean) {
      c->orthographic = size.as<bool>();
    }
    if (!c->orthographic) return sol::nullopt;
    return c->orthoSize;
  });
  camera.set_function("view_size", [this, cam](sol::optional<double> distance) {
    const Camera* c = cam();
    const double d = distance.value_or(1.0);
    if (!c || !CheckFinite("camera.view_size", "the distance", {d})) return std::make_tuple(0.0f, 0.0f);
    const glm::ivec2 size = context->services.devices ? context->services.devices->FramebufferSize() : glm::ivec2(0);
    const float aspect = static_cast<float>(size.x) / static_cast<float>(size.y > 0 ? size.y : 1);
    const glm::vec2 half = c->HalfExtents(static_cast<float>(d), aspect);
    return std::make_tuple(half.x * 2.0f, half.y * 2.0f);
  });
  camera.set_function("perspective", [cam, fovUsable](sol::optional<double> fov) {
    Camera* c = cam();
    if (!c) return;
    if (fov && !fovUsable(*fov, "camera.perspective")) return;
    c->orthographic = false;
    if (fov) c->fov = static_cast<float>(*fov);
  });
}

}  // namespace qv
