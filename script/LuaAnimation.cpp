// Animation clips for scripts: five globals that play the level's clips by name on any entity,
// the `Entity` members of the same names for the clips that apply to one entity, and automatic
// locomotion (animate_character, auto_animate).
#include <nlohmann/json.hpp>
#include <string>
#include <utility>

#include "scene/Scene.h"
#include "script/GameContext.h"
#include "script/ScriptNetwork.h"
#include "script/ScriptSystemImpl.h"

namespace qv {
namespace {

// Turns script calls into AnimationPlayParams and hands them to the Scene's clip player. The
// globals pass the Scene a clip name and no entity, and send nothing over the network. The entity
// members first test that the entity is alive, then send an event to the other players while
// hosting, then act on the local Scene for that entity. The bound functions keep a reference to
// the Scene, so it has to outlive every call a script makes through them.
constexpr double kDefaultCrossfade = 0.3;

/// A cross-fade: speed 1, no root motion.
AnimationPlayParams Crossfade(double fade, bool loop) {
  AnimationPlayParams params;
  params.loop = loop;
  params.fadeTime = static_cast<float>(fade);
  return params;
}

/// While hosting, what a member did to an entity's clips reaches the other players' copies.
void SendWhileHosting(ScriptNetwork* net, Entity entity, const nlohmann::json& event) {
  // A null net means there is no session to tell; a session that is not the host sends nothing
  // either.
  if (net && net->IsHost()) net->SendObjectEvent(entity, event);
}

// Takes the final parameters, with defaults already filled in, so the receiver need not know them:
// crossfade("walk") gives anim "walk", loop true, speed 1 and fade about 0.3.
nlohmann::json PlayEvent(const std::string& name, const AnimationPlayParams& params) {
  return {{"anim", name}, {"loop", params.loop}, {"speed", params.speed}, {"fade", params.fadeTime}};
}

}  // namespace

// Accepts two call forms: a table of options, or a boolean for looping followed by a number for
// speed. So (true, 2) and ({loop = true, speed = 2}) give the same parameters. With a table the
// separate speed argument is ignored; with anything else, such as nil, both arguments are, and the
// clip plays once at the default speed.
AnimationPlayParams ScriptSystem::Impl::ReadAnimationOptions(const sol::object& options, const sol::object& speed) {
  // Unlike AnimationPlayParams' own defaults, a script's clip plays once unless it asks to loop.
  AnimationPlayParams params;
  params.loop = false;
  if (options.get_type() == sol::type::table) {
    // The indexes into v below follow the order of this name list, so change both together. A
    // field of the wrong type counts as absent.
    const auto v = ReadFields(options, "play_animation", {"loop", "speed", "fade", "root_motion"});
    params.loop = v[0].get_type() == sol::type::boolean && v[0].as<bool>();
    if (v[1].get_type() == sol::type::number) params.speed = v[1].as<float>();
    if (v[2].get_type() == sol::type::number) params.fadeTime = v[2].as<float>();
    params.rootMotion = v[3].get_type() == sol::type::boolean && v[3].as<bool>();
  } else if (options.get_type() == sol::type::boolean) {
    params.loop = options.as<bool>();
    if (speed.get_type() == sol::type::number) params.speed = speed.as<float>();
  }
  return params;
}

void ScriptSystem::Impl::BindAnimation() {
  sol::state& state = *lua;
  Scene& scene = *context->services.scene;
  // A non-finite speed or fade is the animation player's to mend (it counts as 1 or 0).
  state.set_function("play_animation", [this, &scene](const std::string& name, sol::object options, sol::object speed) {
    return scene.PlayAnimation(name, ReadAnimationOptions(options, speed));
  });
  state.set_function(
      "crossfade", [&scene](const std::string& name, sol::optional<double> fade, sol::optional<bool> loop) {
        // Loops unless told otherwise, the opposite of play_animation.
        return scene.PlayAnimation(name, Crossfade(fade.value_or(kDefaultCrossfade), loop.value_or(true)));
      });
  state.set_function("stop_animation", [&scene](const std::string& name, sol::optional<double> fade) {
    scene.StopAnimation(name, static_cast<float>(fade.value_or(0.0)));
  });
  state.set_function("is_playing", [&scene](const std::string& name) { return scene.IsAnimationPlaying(name); });
  state.set_function("animations", [this, &scene]() {
    sol::table names = lua->create_table();
    int next = 1;
    // Keys start at 1, as Lua sequences do; a level without clips gives an empty table, not nil.
    for (const AnimationClip& clip : scene.clips) names[next++] = clip.name;
    return names;
  });
}

void ScriptSystem::Impl::BindEntityAnimation() {
  Scene& scene = *context->services.scene;
  Registry& registry = scene.registry;
  // Fetches the existing type by name, so Entity must be registered before this runs.
  sol::usertype<Ent> type = (*lua)["Entity"];
  const AliveComponents alive{*this, registry};

  type["play_animation"] = [this, &scene](const Ent& e, const std::string& name, sol::object options,
                                          sol::object speed) {
    if (!IsAlive(e.entity)) return false;
    const AnimationPlayParams params = ReadAnimationOptions(options, speed);
    // Sent before the local play, so the returned bool speaks for this machine only.
    SendWhileHosting(context->services.net, e.entity, PlayEvent(name, params));
    return scene.PlayAnimation(name, params, e.entity);
  };
  type["crossfade"] = [this, &scene](const Ent& e, const std::string& name, sol::optional<double> fade,
                                     sol::optional<bool> loop) {
    if (!IsAlive(e.entity)) return false;
    const AnimationPlayParams params = Crossfade(fade.value_or(kDefaultCrossfade), loop.value_or(true));
    SendWhileHosting(context->services.net, e.entity, PlayEvent(name, params));
    return scene.PlayAnimation(name, params, e.entity);
  };
  type["stop_animation"] = [this, &scene](const Ent& e, const std::string& name, sol::optional<double> fade) {
    if (!IsAlive(e.entity)) return;
    // Converted once, so the event and the local stop use the same fade.
    const auto seconds = static_cast<float>(fade.value_or(0.0));
    SendWhileHosting(context->services.net, e.entity, {{"stop", name}, {"fade", seconds}});
    scene.StopAnimation(name, seconds, e.entity);
  };
  type["is_playing"] = [this, &scene](const Ent& e, const std::string& name) {
    return IsAlive(e.entity) && scene.IsAnimationPlaying(name, e.entity);
  };
  type["animations"] = [this, &scene](const Ent& e) {
    sol::table names = lua->create_table();
    if (!IsAlive(e.entity)) return names;
    int next = 1;
    for (const AnimationClip& clip : scene.clips) {
      // The key advances only on a match: if the first and third of three clips apply, they land
      // at 1 and 2, leaving no hole.
      if (scene.ClipTargets(clip, e.entity)) names[next++] = clip.name;
    }
    return names;
  };
  // Replaces any earlier setup and switches the automatic choice on.
  type["animate_character"] = [this, &registry](const Ent& e, sol::object options) {
    const auto v = ReadFields(options, "animate_character", {"idle", "walk", "run", "jump", "walk_speed", "run_speed"});
    // Starts from a fresh component, so an omitted option returns to its default instead of
    // keeping the value of an earlier call.
    CharacterAnimation animation;
    std::string* clips[] = {&animation.idleClip, &animation.walkClip, &animation.runClip, &animation.jumpClip};
    for (int i = 0; i < 4; ++i) {
      if (v[i].get_type() == sol::type::string) *clips[i] = v[i].as<std::string>();
    }
    float* speeds[] = {&animation.walkSpeed, &animation.runSpeed};
    for (int i = 0; i < 2; ++i) {
      // The speeds follow the four clip names in v, at 4 and 5.
      const sol::object& value = v[4 + i];
      if (value.get_type() == sol::type::number && CheckFinite("animate_character", "a speed", {value.as<double>()})) {
        *speeds[i] = value.as<float>();
      }
    }
    if (IsAlive(e.entity)) registry.Emplace<CharacterAnimation>(e.entity, std::move(animation));
  };
  type["auto_animate"] = sol::property(
      [alive](const Ent& e) {
        const CharacterAnimation* animation = alive.Of<CharacterAnimation>(e);
        return animation && animation->automatic;
      },
      [this, alive](const Ent& e, bool on) {
        // Without an earlier animate_character there is nothing to switch: the write is ignored
        // and no event goes out.
        if (CharacterAnimation* animation = alive.Of<CharacterAnimation>(e)) {
          animation->automatic = on;
          // The next automatic choice starts its clip afresh.
          animation->currentClip.clear();
          SendWhileHosting(context->services.net, e.entity, {{"auto", on}});
        }
      });
}

}  // namespace qv
