// World and game functions of the Lua API: finding and spawning entities, interaction, time,
// randomness, sound, the screen, the camera and the game flow. Requests that change the flow
// only leave a mark in GameContext; the frame carries them out after the scripts' step.
#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "audio/AudioSystem.h"
#include "scene/Camera.h"
#include "scene/Scene.h"
#include "sim/Navigation.h"
#include "sim/PhysicsWorld.h"
#include "script/GameContext.h"
#include "script/ScriptConventions.h"
#include "script/ScriptSystemImpl.h"

namespace qv {
namespace {

constexpr float kMinTimeScale = 0.02f;
constexpr float kMaxTimeScale = 4.0f;

/// Between lo and hi with 24 random bits, in floats: [lo, hi), or (hi, lo] when hi < lo. The
/// float sum can round up onto hi (random(2, 4) giving 4); such a result becomes the next float
/// toward lo, so hi itself never comes out.
float RandomBetween(std::mt19937& generator, float lo, float hi) {
  const float u = static_cast<float>(generator() >> 8) * (1.0f / 16777216.0f);
  const float value = u * (hi - lo) + lo;
  if (value == hi && hi != lo) return std::nextafter(hi, lo);
  return value;
}

/// One of `size` pixels at a fraction of the frame; clamped while still a float, so a huge value
/// never reaches the conversion to int.
int PixelIndex(double fraction, int size) {
  return static_cast<int>(std::clamp(fraction * size, 0.0, static_cast<double>(size - 1)));
}

}  // namespace

void ScriptSystem::Impl::BindWorld() {
  sol::state& state = *lua;
  Scene& scene = *context->services.scene;

  state.set_function("find", [this, &scene](const std::string& name) { return PushEntity(scene.FindEntity(name)); });
  // Newest first, like find; templates are only there to be spawned.
  state.set_function("find_all", [this, &scene](const std::string& prefix) {
    sol::table found = lua->create_table();
    int next = 1;
    for (Entity e : scene.registry.View<NameComponent>(Exclude<Template>)) {
      const std::string& name = scene.registry.Get<NameComponent>(e).name;
      if (name.compare(0, prefix.size(), prefix) == 0) found[next++] = Ent{e};
    }
    return found;
  });
  state.set_function("spawn", [this, &scene](sol::object source, sol::optional<glm::vec3> position) {
    Entity original = kNullEntity;
    if (source.get_type() == sol::type::string) {
      original = scene.FindEntity(source.as<std::string>());
    } else if (source.is<Ent>()) {
      original = source.as<Ent>().entity;
    }
    if (IsNull(original)) return PushEntity(kNullEntity);
    return PushEntity(CloneForScript(original, position ? std::optional<glm::vec3>(*position) : std::nullopt, "spawn"));
  });
  state.set_function("spawn_model", [this, &scene](const std::string& path, sol::optional<glm::vec3> position,
                                                   sol::optional<float> heading, sol::optional<bool> networked) {
    Transform pose;
    pose.position = ScriptToEngine(position.value_or(glm::vec3(0.0f)));
    pose.rotation = ScriptRotationToQuat({0.0f, 0.0f, heading.value_or(0.0f)});
    RefusePastBodyCeiling("spawn_model");
    std::vector<Entity> topLevel;
    const Entity root = SpawnModel(path, pose, /*forNetwork=*/false, &topLevel);
    if (limits.spawnStopped) throw std::runtime_error(limits.SpawnStopMessage());
    if (IsNull(root)) return PushEntity(kNullEntity);
    if (networked.value_or(false)) {
      // The multiplayer layer gives out the ids; the source lets peers load the same file.
      scene.registry.Emplace<Replicated>(root, Replicated{0, "model:" + path, topLevel, false});
      for (Entity part : topLevel) scene.registry.Emplace<Replicated>(part, Replicated{0, "", {}, true});
    }
    return PushEntity(root);
  });

  // The hit's fields in this order: entity (absent without one), point, normal, distance.
  state.set_function(
      "raycast",
      [this](const glm::vec3& origin, const glm::vec3& direction, sol::optional<float> maxDistance) -> sol::object {
        if (!context->services.physics) return sol::make_object(lua->lua_state(), sol::lua_nil);
        const RaycastHit hit = context->services.physics->Raycast(ScriptToEngine(origin), ScriptToEngine(direction),
                                                                  maxDistance.value_or(100.0f));
        if (!hit.hit) return sol::make_object(lua->lua_state(), sol::lua_nil);
        sol::table result = lua->create_table();
        if (!IsNull(hit.entity)) result["entity"] = Ent{hit.entity};
        result["point"] = EngineToScript(hit.point);
        result["normal"] = EngineToScript(hit.normal);
        result["distance"] = hit.distance;
        return result;
      });
  // Navigation queries in script space; without a navigation mesh they give the neutral result.
  state.set_function("find_path", [this](const glm::vec3& from, const glm::vec3& to) {
    sol::table path = lua->create_table();
    if (!context->services.navigation) return path;
    int next = 1;
    for (const glm::vec3& corner : context->services.navigation->FindPath(ScriptToEngine(from), ScriptToEngine(to))) {
      path[next++] = EngineToScript(corner);
    }
    return path;
  });
  state.set_function("random_point",
                     [this](sol::optional<glm::vec3> centre, sol::optional<float> radius) -> sol::object {
                       if (!context->services.navigation) return sol::make_object(lua->lua_state(), sol::lua_nil);
                       std::optional<glm::vec3> around;
                       if (centre) around = ScriptToEngine(*centre);
                       const std::optional<glm::vec3> point =
                           context->services.navigation->RandomPoint(around, radius.value_or(10.0f));
                       if (!point) return sol::make_object(lua->lua_state(), sol::lua_nil);
                       return sol::make_object(lua->lua_state(), EngineToScript(*point));
                     });
  state.set_function("nearest_point", [this](const glm::vec3& position) -> sol::object {
    if (!context->services.navigation) return sol::make_object(lua->lua_state(), sol::lua_nil);
    const std::optional<glm::vec3> point = context->services.navigation->NearestPoint(ScriptToEngine(position));
    if (!point) return sol::make_object(lua->lua_state(), sol::lua_nil);
    return sol::make_object(lua->lua_state(), EngineToScript(*point));
  });
  state.set_function("set_time_scale", [this](double scale) {
    if (!CheckFinite("set_time_scale", "the time scale", {scale})) return;
    context->level.timeScale = std::clamp(static_cast<float>(scale), kMinTimeScale, kMaxTimeScale);
  });
  state.set_function("time_scale", [this]() { return context->level.timeScale; });
  // after(seconds, fn): fn runs once, without arguments, in the first Update whose game clock
  // has reached now + seconds. Anything but a function is refused here, where the mistake is,
  // not seconds later when the timer runs.
  state.set_function("after", [this](float seconds, sol::object fn) {
    if (!Callable(fn)) {
      throw std::invalid_argument("bad argument #2 to 'after' (function expected, got " +
                                  sol::type_name(fn.lua_state(), fn.get_type()) + ")");
    }
    timers.push_back({context->gameTime + seconds, MakeProtected(fn)});
  });
  state.set_function("looking_at", [this, &scene]() {
    const Entity aimed = context->level.focusEntity;
    return PushEntity(!IsNull(aimed) && scene.registry.Valid(aimed) ? aimed : kNullEntity);
  });
  state.set_function("random", [this](sol::object a, sol::object b) {
    const bool aNumber = a.get_type() == sol::type::number;
    const bool bNumber = b.get_type() == sol::type::number;
    float lo = 0.0f;
    float hi = 1.0f;
    if (aNumber && bNumber) {
      lo = a.as<float>();
      hi = b.as<float>();
    } else if (aNumber) {
      hi = a.as<float>();
    } else if (bNumber) {
      hi = b.as<float>();
    }
    return RandomBetween(random, lo, hi);
  });

  state.set_function("play_sound", [this, &scene](const std::string& path, sol::optional<float> volume,
                                                  sol::optional<glm::vec3> position) {
    if (!context->services.audio) return;
    std::optional<glm::vec3> at;
    if (position) at = ScriptToEngine(*position);
    context->services.audio->PlayOneShot(ResolveScriptPath(scene.levelFolder, path), volume.value_or(1.0f), at);
  });
  // Climbs to the nearest ancestor whose script can be used; a cycle of Parent links ends the
  // climb after as many steps as any world matrix follows.
  state.set_function("use", [this, &scene](const Ent& target) {
    Entity e = target.entity;
    for (int step = 0; step <= Scene::kMaxParentDepth && !IsNull(e) && scene.registry.Valid(e); ++step) {
      if (ScriptInstance* instance = FindInstance(e); instance && instance->onInteract) {
        // True also for a failed instance, whose hook no longer runs.
        CallHook(*instance, instance->onInteract, Ent{e}, PushEntity(context->playerEntity));
        return true;
      }
      const Parent* parent = scene.registry.TryGet<Parent>(e);
      e = parent ? parent->entity : kNullEntity;
    }
    return false;
  });
  state.set_function("grab", [this](const Ent& target) {
    return context->services.physics && IsAlive(target.entity) && context->services.physics->Grab(target.entity);
  });
  // Let go without a throw.
  state.set_function("drop", [this]() {
    if (context->services.physics) context->services.physics->Release(glm::vec3(0.0f));
  });
  // A level may come from anywhere: it writes only below the folder the game runs in.
  state.set_function("screenshot", [this](const std::string& path) {
    if (!path.empty() && !IsPeerRelativePath(path)) {
      throw std::invalid_argument("screenshot: \"" + path + "\" must be a relative path without ..");
    }
    context->requests.screenshot = path;
  });
  state.set_function("capture_screen", [this]() { context->requests.capture = true; });
  // Row 0 of the capture is the bottom of the frame: y = 0 reads the top edge.
  state.set_function("screen_color", [this](double x, double y) -> sol::optional<glm::vec3> {
    const glm::ivec2 size = context->captureSize;
    const auto& pixels = context->capturePixels;
    if (size.x <= 0 || size.y <= 0 || pixels.size() < static_cast<std::size_t>(size.x) * size.y * 3)
      return sol::nullopt;
    // NaN reads as 0, the top-left edge.
    if (std::isnan(x)) x = 0.0;
    if (std::isnan(y)) y = 0.0;
    const std::size_t at = (static_cast<std::size_t>(PixelIndex(1.0 - y, size.y)) * size.x + PixelIndex(x, size.x)) * 3;
    return glm::vec3(pixels[at], pixels[at + 1], pixels[at + 2]) / 255.0f;
  });
  // Heading 0 faces script +Y, which is the camera's engine yaw -90.
  state.set_function("look", [this](double yaw, double pitch) {
    if (!CheckFinite("look", "yaw and pitch", {yaw, pitch}) || !context->services.camera) return;
    context->services.camera->yaw = -90.0f - static_cast<float>(yaw);
    context->services.camera->pitch = static_cast<float>(pitch);
  });
  state.set_function("respawn", [this]() { context->requests.respawn = true; });
  state.set_function("restart", [this]() { context->requests.restart = true; });
  state.set_function("quit", [this]() { context->requests.quit = true; });
  state.set_function("load_level", [this](const std::string& path, sol::optional<std::string> spawn) {
    context->requests.level = path;
    context->spawnName = spawn.value_or(std::string());
  });
}

void ScriptSystem::Impl::BindGameFlow() {
  sol::state& state = *lua;
  Scene& scene = *context->services.scene;
  state.set_function("pause_enabled", [this](bool on) { context->level.pauseAllowed = on; });
  // `true` opens the pause menu on its settings and controls page.
  state.set_function("pause_game", [this](sol::optional<bool> settings) {
    context->requests.menu = settings.value_or(false) ? MenuRequest::Settings : MenuRequest::Pause;
  });
  state.set_function("set_checkpoint", [this, &scene](sol::optional<glm::vec3> position) {
    if (position) {
      if (!CheckFinite("set_checkpoint", "the position", {position->x, position->y, position->z})) return;
      context->checkpointPosition = ScriptToEngine(*position);
    } else if (IsAlive(context->playerEntity)) {
      context->checkpointPosition = scene.registry.Get<Transform>(context->playerEntity).position;
    }
    context->checkpointSet = true;
  });
  state.set_function("level_name", [&scene]() { return scene.levelName; });
  state.set_function("play_music",
                     [this, &scene](const std::string& path, sol::optional<float> volume, sol::optional<float> fade) {
                       if (context->services.audio)
                         context->services.audio->PlayMusic(ResolveScriptPath(scene.levelFolder, path),
                                                            volume.value_or(0.6f), fade.value_or(1.0f));
                     });
  state.set_function("stop_music", [this](sol::optional<float> fade) {
    if (context->services.audio) context->services.audio->StopMusic(fade.value_or(1.0f));
  });
}

}  // namespace qv
