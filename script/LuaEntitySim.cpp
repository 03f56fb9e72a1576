// The `Entity` members that drive the simulation side of one object: its body (push, lock,
// switch off, break), its vehicle, its navigation agent, its particle emitter, its shape-key
// weights and its own sound. Each is a thin bridge to one service call or component field.
#include <algorithm>
#include <cmath>
#include <glm/geometric.hpp>
#include <limits>
#include <optional>

#include "audio/AudioSystem.h"
#include "scene/Scene.h"
#include "script/GameContext.h"
#include "script/ScriptConventions.h"
#include "script/ScriptSystemImpl.h"
#include "sim/Navigation.h"
#include "sim/PhysicsWorld.h"

namespace qv {
namespace {

/// A body moving slower than this (m/s) does not count as moving.
constexpr float kMovingSpeed = 0.1f;
// Script pitches are held between these two limits: `sound_pitch = 0` stores 0.05 and `sound_pitch
// = 20` stores 8, so a write can't leave a zero or negative pitch behind.
constexpr float kMinSoundPitch = 0.05f;
constexpr float kMaxSoundPitch = 8.0f;
constexpr float kMetresPerSecondToKmh = 3.6f;
constexpr float kMetresPerSecondToMph = 2.2369363f;

/// The shape key a script names: an integer counts from 1, a string is a target name (the
/// first match, or the last one for `set_shape`). Nothing for any other key or no match.
std::optional<std::size_t> ShapeIndex(const MorphWeights& weights, const sol::object& key, bool lastMatch) {
  // An integer key is settled here and never falls through to the names. A float key such as 1.0
  // is no integer and no string, so it matches nothing.
  if (const std::optional<lua_Integer> number = LuaInteger(key)) {
    // Compared as 64-bit values: math.mininteger or 2^32 + 1 must not wrap onto a real key.
    if (*number < 1 || static_cast<std::uint64_t>(*number) > weights.defaults.size()) return std::nullopt;
    // The range check above makes the subtraction fit: with 4 defaults, key 1 gives index 0, key 4
    // gives index 3, and keys 0 and 5 give nothing.
    return static_cast<std::size_t>(*number - 1);
  }
  if (key.get_type() != sol::type::string) return std::nullopt;
  const std::string name = key.as<std::string>();
  // This list is separate from `defaults`, so an index found by name is not yet known to have a
  // weight; `set_shape` checks it again before writing.
  const auto& names = weights.targetNames;
  std::optional<std::size_t> found;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] != name) continue;
    found = i;
    // Without the break the scan runs on and `found` ends at the last match. For the names a, b, a
    // the key "a" gives 0 here, or 2 with `lastMatch`.
    if (!lastMatch) break;
  }
  return found;
}

}  // namespace

// A count that is no Lua integer (nil, text, 5.0) becomes 20. Integers are clamped to 32 bits, so
// 3000000000 becomes 2147483647; negative counts pass through to the caller.
std::int32_t ParticleCount(const sol::object& count) {
  constexpr lua_Integer kDefault = 20;
  const lua_Integer n = LuaInteger(count).value_or(kDefault);
  return static_cast<std::int32_t>(
      std::clamp<lua_Integer>(n, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()));
}

void ScriptSystem::Impl::BindEntitySim() {
  Scene& scene = *context->services.scene;
  Registry& registry = scene.registry;
  sol::usertype<Ent> type = (*lua)["Entity"];
  // The lambdas below capture this by value, because they stay in the Lua type after this function
  // has returned. `Of` can give null, so its result is tested before each use.
  const AliveComponents alive{*this, registry};

  // Body.
  type["impulse"] = [this](const Ent& e, double x, double y, double z) {
    // Checked ahead of the service and the entity, so a bad number is reported even when there is
    // no body to push.
    if (!CheckFinite("impulse", "the impulse", {x, y, z})) return;
    if (context->services.physics && IsAlive(e.entity))
      context->services.physics->AddImpulse(e.entity, ScriptToEngine(glm::vec3(glm::dvec3(x, y, z))));
  };
  // Converted in both directions, so scripts read and write velocity in their own axes. Without
  // physics, or for an entity that is gone, it reads as zero and a write is dropped.
  type["velocity"] = sol::property(
      [this](const Ent& e) {
        return context->services.physics && IsAlive(e.entity)
                   ? EngineToScript(context->services.physics->Velocity(e.entity))
                   : glm::vec3(0.0f);
      },
      [this](const Ent& e, const glm::vec3& v) {
        if (!CheckFinite("velocity", "the velocity", {v.x, v.y, v.z})) return;
        if (context->services.physics && IsAlive(e.entity))
          context->services.physics->SetVelocity(e.entity, ScriptToEngine(v));
      });
  type["set_physics"] = [this](const Ent& e, bool enabled) {
    if (context->services.physics && IsAlive(e.entity)) context->services.physics->SetBodyEnabled(e.entity, enabled);
  };
  // Any value is accepted: an unknown text is reported and unlocks.
  type["lock_2d"] = sol::property(
      [this, alive](const Ent& e) -> sol::object {
        // Read from the component, which works without a physics service; the setter goes through
        // the service and changes nothing when there is none.
        const PhysicsBody* body = alive.Of<PhysicsBody>(e);
        const Lock2D mode = body ? body->lock2d : Lock2D::None;
        lua_State* L = lua->lua_state();
        if (mode == Lock2D::Plane) return sol::make_object(L, "plane");
        if (mode == Lock2D::Fixed) return sol::make_object(L, "fixed");
        // Unlocked reads as false rather than as a text, because any string counts as true in a
        // Lua condition. The three values read here can all be written back.
        return sol::make_object(L, false);
      },
      [this, &scene](const Ent& e, sol::object value) {
        // None is the starting value, so nil, a number or an unknown text all unlock. The text
        // "off" does the same without a report, and true means Plane.
        Lock2D mode = Lock2D::None;
        if (value.get_type() == sol::type::boolean) {
          mode = value.as<bool>() ? Lock2D::Plane : Lock2D::None;
        } else if (value.get_type() == sol::type::string) {
          const std::string text = value.as<std::string>();
          if (text == "plane") {
            mode = Lock2D::Plane;
          } else if (text == "fixed") {
            mode = Lock2D::Fixed;
          } else if (text != "off") {
            ReportError("lock_2d", "use \"plane\", \"fixed\" or false, not \"" + text + "\"");
          }
        }
        if (context->services.physics && IsAlive(e.entity)) context->services.physics->SetLock2D(scene, e.entity, mode);
      });
  type["broken"] = sol::property([alive](const Ent& e) {
    const Breakable* breakable = alive.Of<Breakable>(e);
    return breakable && breakable->broken;
  });
  // Only queued: the application breaks the entity at its next destruction step.
  type["break_apart"] = [this, &scene, alive](const Ent& e, sol::optional<glm::vec3> point,
                                              sol::optional<double> force) {
    // A bad point or force refuses the whole request: the script gets false and nothing is queued.
    if (point && !CheckFinite("break_apart", "the point", {point->x, point->y, point->z})) return false;
    if (force && !CheckFinite("break_apart", "the force", {*force})) return false;
    if (!alive.Of<Breakable>(e)) return false;
    // Only the script's point needs converting; the entity's own position, used when no point is
    // given, is already in engine axes.
    const glm::vec3 at = point ? ScriptToEngine(*point) : WorldTransform::Position(scene.WorldMatrix(e.entity));
    // The `true` that follows means the request was queued, not that the entity is broken;
    // `broken` tells that later.
    context->requests.breaks.push_back({e.entity, at, force ? static_cast<float>(*force) : kDefaultBreakForce});
    return true;
  };

  // Vehicle. A new table every read.
  type["vehicle"] = sol::property([this](const Ent& e) -> sol::object {
    if (!context->services.physics || !IsAlive(e.entity)) return sol::make_object(lua->lua_state(), sol::lua_nil);
    const VehicleTelemetry status = context->services.physics->VehicleStatus(e.entity);
    // An entity that is no running vehicle reads as nil, so a script must test `vehicle` before
    // indexing it.
    if (!status.valid) return sol::make_object(lua->lua_state(), sol::lua_nil);
    // The table is a snapshot: its values don't follow the vehicle afterwards, and writing to its
    // fields has no effect on the simulation.
    sol::table table = lua->create_table();
    table["speed"] = status.speed;
    // The telemetry speed is in metres per second: 20 gives 72 km/h here and about 44.7 mph below.
    table["kmh"] = status.speed * kMetresPerSecondToKmh;
    table["mph"] = status.speed * kMetresPerSecondToMph;
    table["rpm"] = status.rpm;
    table["gear"] = status.gear;
    table["wheels"] = status.wheelCount;
    table["wheels_on_ground"] = status.wheelsOnGround;
    return table;
  });
  // Stored as given: the physics step clamps the input before each use.
  type["drive"] = [this, alive](const Ent& e, double forward, double right, sol::optional<double> brake,
                                sol::optional<double> handBrake) {
    // A brake left out counts as 0, not as unchanged. Each call replaces all four inputs, so
    // `drive(1, 0)` after a braking call releases both brakes.
    const double b = brake.value_or(0.0);
    const double h = handBrake.value_or(0.0);
    // All four are checked together before anything is stored, so one bad value leaves the
    // previous input whole.
    if (!CheckFinite("drive", "the driver input", {forward, right, b, h})) return;
    if (Vehicle* vehicle = alive.Of<Vehicle>(e)) {
      vehicle->forward = static_cast<float>(forward);
      vehicle->right = static_cast<float>(right);
      vehicle->brake = static_cast<float>(b);
      vehicle->handBrake = static_cast<float>(h);
    }
  };

  // Particles.
  type["emitting"] = sol::property(
      [alive](const Ent& e) {
        // Asked for as const, since a read needs no write access to the emitter; the setter below
        // asks for the mutable component.
        const ParticleEmitter* emitter = alive.Of<const ParticleEmitter>(e);
        return emitter && emitter->emitting;
      },
      [alive](const Ent& e, bool on) {
        if (ParticleEmitter* emitter = alive.Of<ParticleEmitter>(e)) emitter->emitting = on;
      });
  // Only a Lua integer is a count (5.0 is not); a 64-bit one is clamped, never wrapped.
  type["emit"] = [this, &scene, alive](const Ent& e, sol::object count) {
    const std::int32_t n = ParticleCount(count);
    // Read-only here: the emission state is written past the emitter pool's change stamp.
    if (alive.Of<const ParticleEmitter>(e)) scene.EmitParticles(e.entity, n);
  };
  type["particle_count"] = sol::property([alive](const Ent& e) {
    const ParticleEmitter* emitter = alive.Of<const ParticleEmitter>(e);
    return emitter ? emitter->liveCount : 0;
  });

  // Navigation: neutral without a navigation service.
  type["move_to"] = [this, &scene](const Ent& e, const glm::vec3& target) {
    if (!CheckFinite("move_to", "the target", {target.x, target.y, target.z})) return false;
    // The tests short-circuit from left to right, so the service is called only when it exists and
    // the entity is alive. Otherwise the answer is false, as for a refused target.
    return context->services.navigation && IsAlive(e.entity) &&
           context->services.navigation->MoveTo(scene, e.entity, ScriptToEngine(target));
  };
  type["stop"] = [this, &scene](const Ent& e) {
    if (context->services.navigation && IsAlive(e.entity)) context->services.navigation->Stop(scene, e.entity);
  };
  // Without a service or a living entity this is true, the opposite of `moving`, so a script that
  // waits for arrival doesn't wait for ever.
  type["arrived"] = sol::property([this, &scene](const Ent& e) {
    return !context->services.navigation || !IsAlive(e.entity) ||
           context->services.navigation->Arrived(scene, e.entity);
  });
  // A length is the same in engine and script axes, so the velocity is not converted. Exactly 0.1
  // m/s still counts as standing.
  type["moving"] = sol::property([this, &scene](const Ent& e) {
    return context->services.navigation && IsAlive(e.entity) &&
           glm::length(context->services.navigation->AgentVelocity(scene, e.entity)) > kMovingSpeed;
  });
  // The getter reads the component, but a write goes through the navigation service and is dropped
  // when there is none.
  type["nav_speed"] = sol::property(
      [alive](const Ent& e) {
        const NavAgent* agent = alive.Of<NavAgent>(e);
        return agent ? agent->speed : 0.0f;
      },
      [this, &scene](const Ent& e, double speed) {
        if (!CheckFinite("nav_speed", "the speed", {speed})) return;
        if (context->services.navigation && IsAlive(e.entity))
          context->services.navigation->SetAgentSpeed(scene, e.entity, static_cast<float>(speed));
      });

  // Shape keys: a script's override wins over the animated default until cleared.
  type["set_shape"] = [alive](const Ent& e, sol::object key, sol::object weight) {
    MorphWeights* weights = alive.Of<MorphWeights>(e);
    if (!weights) return false;
    const std::optional<std::size_t> index = ShapeIndex(*weights, key, /*lastMatch=*/true);
    // An index found by name may lie past the weights, so it is compared with `defaults` before it
    // is used on `overrides`, which gets that same size next.
    if (!index || *index >= weights->defaults.size()) return false;
    // NaN marks a key without an override. With 4 defaults and no overrides yet, `set_shape(2,
    // 0.5)` leaves NaN, 0.5, NaN, NaN; overrides set earlier keep their values.
    weights->overrides.resize(weights->defaults.size(), std::numeric_limits<float>::quiet_NaN());
    weights->overrides[*index] =
        weight.get_type() == sol::type::number ? weight.as<float>() : std::numeric_limits<float>::quiet_NaN();
    // Also true when the weight was nil or another non-number, which clears the override of that
    // key.
    return true;
  };
  type["get_shape"] = [alive](const Ent& e, sol::object key) {
    const MorphWeights* weights = alive.Of<MorphWeights>(e);
    if (!weights) return 0.0f;
    // For a name that occurs twice this reads the first key while `set_shape` writes the last; an
    // integer key reaches the same one in both.
    const std::optional<std::size_t> index = ShapeIndex(*weights, key, /*lastMatch=*/false);
    return index ? weights->Weight(*index) : 0.0f;
  };

  // The entity's own scene sound, by its index in the audio service.
  auto sound = [this, alive](const Ent& e) -> SoundSource* {
    // Null also when there is no audio service, so callers that got a source use the service
    // without testing it again.
    return context->services.audio ? alive.Of<SoundSource>(e) : nullptr;
  };
  type["play_sound"] = [this, sound](const Ent& e) {
    if (const SoundSource* source = sound(e)) context->services.audio->Play(source->soundIndex, /*restart=*/true);
  };
  type["stop_sound"] = [this, sound](const Ent& e) {
    if (const SoundSource* source = sound(e)) context->services.audio->Stop(source->soundIndex);
  };
  type["sound_volume"] = sol::property(
      [alive](const Ent& e) {
        // Volume and pitch take the component directly instead of using `sound`, so they can be
        // read and stored without an audio service.
        const SoundSource* source = alive.Of<SoundSource>(e);
        return source ? source->volume : 0.0f;
      },
      [this, alive](const Ent& e, double volume) {
        if (!CheckFinite("sound_volume", "the volume", {volume})) return;
        SoundSource* source = alive.Of<SoundSource>(e);
        if (!source) return;
        // Negative volumes become 0 and there is no upper limit: -0.5 stores 0, 2.5 stays 2.5. The
        // service then gets the stored value, which keeps both in step.
        source->volume = std::max(0.0f, static_cast<float>(volume));
        if (context->services.audio) context->services.audio->SetVolume(source->soundIndex, source->volume);
      });
  type["sound_pitch"] = sol::property(
      [alive](const Ent& e) {
        const SoundSource* source = alive.Of<SoundSource>(e);
        // An entity without a sound reads as pitch 1, the unchanged pitch, whereas its volume
        // reads as 0.
        return source ? source->pitch : 1.0f;
      },
      [this, alive](const Ent& e, double pitch) {
        if (!CheckFinite("sound_pitch", "the pitch", {pitch})) return;
        SoundSource* source = alive.Of<SoundSource>(e);
        if (!source) return;
        source->pitch = std::clamp(static_cast<float>(pitch), kMinSoundPitch, kMaxSoundPitch);
        if (context->services.audio) context->services.audio->SetPitch(source->soundIndex, source->pitch);
      });
  type["sound_playing"] = sol::property([this, sound](const Ent& e) {
    const SoundSource* source = sound(e);
    return source && context->services.audio->IsPlaying(source->soundIndex);
  });
}

}  // namespace qv
