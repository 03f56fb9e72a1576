// The sprite members of the Lua `Entity`: the flipbook's frame and playback, flips, colour,
// layer and order, and the lit and pixelated looks. Scripts count frames from 1, the component
// from 0. Sheets are measured in 64 bits, so no columns × rows or frame number can wrap.
#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>

#include "scene/Scene.h"
#include "script/GameContext.h"
#include "script/ScriptSystemImpl.h"

namespace qv {
namespace {

/// Frames on the sheet; a sheet of no tiles still shows its one picture.
std::int64_t Tiles(const Sprite& sprite) { return std::int64_t{sprite.grid.x} * std::int64_t{sprite.grid.y}; }

/// A script's frame number (from 1) as a tile index that exists.
int FrameIndex(const Sprite& sprite, std::int64_t scriptFrame) {
  // On a 4 by 2 sheet frame 1 gives 0, frame 8 gives 7, frame 20 also gives 7, and 0 or less gives
  // 0. The inner max keeps the upper bound at 0 for a sheet of no tiles, because std::clamp needs
  // low <= high.
  return static_cast<int>(std::clamp<std::int64_t>(scriptFrame - 1, 0, std::max<std::int64_t>(Tiles(sprite) - 1, 0)));
}

}  // namespace

// Integers are clamped as integers, so they don't pass through a double, which is inexact above
// 2^53: 3000000000 becomes 2147483647. Other finite numbers go through `RoundToInt`. Nothing comes
// back for a non-number or for a non-finite number, which is reported.
std::optional<int> ScriptSystem::Impl::WholeNumber(const sol::object& value, const char* where) {
  if (const std::optional<lua_Integer> integer = LuaInteger(value)) {
    return static_cast<int>(
        std::clamp<lua_Integer>(*integer, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
  }
  if (value.get_type() != sol::type::number) return std::nullopt;
  const double number = value.as<double>();
  if (!CheckFinite(where, "the number", {number})) return std::nullopt;
  return RoundToInt(number);
}

void ScriptSystem::Impl::BindEntitySprite() {
  Registry& registry = context->services.scene->registry;
  sol::usertype<Ent> type = (*lua)["Entity"];
  const AliveComponents alive{*this, registry};

  // Writing a frame shows it and stops the flipbook there.
  type["sprite_frame"] = sol::property(
      [alive](const Ent& e) {
        const Sprite* sprite = alive.Of<Sprite>(e);
        // Widened before the 1 is added, so the largest int can't overflow. The 0 for an entity
        // without a sprite can't be mistaken for a frame, as scripts count from 1.
        return sprite ? std::int64_t{sprite->currentFrame} + 1 : 0;
      },
      [this, alive](const Ent& e, sol::object value) {
        // A wrong type is raised as an error in the script, even if the entity has no sprite. A
        // NaN or infinity is only reported and leaves the frame as it was.
        if (value.get_type() != sol::type::number) throw std::invalid_argument("sprite_frame takes a number");
        const std::optional<int> frame = WholeNumber(value, "sprite_frame");
        Sprite* sprite = alive.Of<Sprite>(e);
        if (!frame || !sprite) return;
        sprite->currentFrame = FrameIndex(*sprite, *frame);
        sprite->playing = false;
      });
  type["sprite_playing"] = sol::property([alive](const Ent& e) {
    const Sprite* sprite = alive.Of<Sprite>(e);
    return sprite && sprite->playing;
  });
  type["play_sprite"] = [this, alive](const Ent& e, sol::object first, sol::object count, sol::object fps,
                                      sol::object loop) {
    // An option left empty here keeps the sprite's own value. All are read before the sprite is
    // looked up, so bad numbers are reported even without one.
    std::optional<int> firstFrame;
    std::optional<lua_Integer> frameCount;
    std::optional<double> rate;
    std::optional<bool> looping;
    // Shared by the table form and the positional form, so both take the same kinds: a Lua integer
    // count, a finite rate and a boolean loop. Anything else counts as not given.
    auto readRest = [&](const sol::object& c, const sol::object& f, const sol::object& l) {
      frameCount = LuaInteger(c);
      if (f.get_type() == sol::type::number && CheckFinite("play_sprite", "the frame rate", {f.as<double>()}))
        rate = f.as<double>();
      if (l.get_type() == sol::type::boolean) looping = l.as<bool>();
    };
    if (first.get_type() == sol::type::table) {
      // The values come in the order of these names, which the indices below rely on. The
      // positional arguments after the table are not read.
      const auto v = ReadFields(first, "play_sprite", {"first", "count", "fps", "loop"});
      firstFrame = WholeNumber(v[0], "play_sprite");
      readRest(v[1], v[2], v[3]);
    } else if (first.get_type() == sol::type::number) {
      // Only a number in first place opens the positional form. With nil there, the later
      // arguments are ignored and the sprite's stored range plays from its start.
      firstFrame = WholeNumber(first, "play_sprite");
      readRest(count, fps, loop);
    }
    Sprite* sprite = alive.Of<Sprite>(e);
    if (!sprite) return;
    if (firstFrame) sprite->firstFrame = FrameIndex(*sprite, *firstFrame);
    if (rate) sprite->fps = static_cast<float>(*rate);
    if (looping) sprite->loop = *looping;
    const std::int64_t tiles = Tiles(*sprite);
    // Clamped even when the script gave no first frame, as the stored one may not fit the sheet.
    // This must come before the count, whose upper bound subtracts it and would otherwise drop
    // below 1.
    sprite->firstFrame =
        static_cast<int>(std::clamp<std::int64_t>(sprite->firstFrame, 0, std::max<std::int64_t>(tiles - 1, 0)));
    // On a 4 by 2 sheet, first frame 7 is index 6, so a count of 5 is cut to 8 - 6 = 2. A count of
    // 0 or less becomes 1, and a sheet of no tiles plays one frame.
    const std::int64_t count64 = frameCount ? *frameCount : sprite->frameCount;
    sprite->frameCount =
        static_cast<int>(std::clamp<std::int64_t>(count64, 1, std::max<std::int64_t>(tiles, 1) - sprite->firstFrame));
    // Frame and time are both reset, so calling this on a running flipbook starts it over.
    sprite->currentFrame = sprite->firstFrame;
    sprite->frameTime = 0.0f;
    sprite->playing = true;
  };
  type["stop_sprite"] = [alive](const Ent& e) {
    if (Sprite* sprite = alive.Of<Sprite>(e)) sprite->playing = false;
  };

  // Builds one property for a bool field given as a member pointer. The lambdas copy `alive` and
  // `member`, since they outlive this helper; without a sprite the property reads false and writes
  // are dropped.
  auto flag = [alive](bool Sprite::*member) {
    return sol::property(
        [alive, member](const Ent& e) {
          const Sprite* sprite = alive.Of<Sprite>(e);
          return sprite && sprite->*member;
        },
        [alive, member](const Ent& e, bool on) {
          if (Sprite* sprite = alive.Of<Sprite>(e)) sprite->*member = on;
        });
  };
  type["sprite_flip_x"] = flag(&Sprite::flipX);
  type["sprite_flip_y"] = flag(&Sprite::flipY);
  type["sprite_lit"] = flag(&Sprite::lit);
  type["sprite_pixelated"] = flag(&Sprite::pixelated);

  // A colour, not a position: no conversion; brighter than 1 is allowed, below 0 is not.
  type["sprite_color"] = sol::property(
      [alive](const Ent& e) {
        const Sprite* sprite = alive.Of<Sprite>(e);
        return sprite ? glm::vec3(sprite->color) : glm::vec3(0.0f);
      },
      [this, alive](const Ent& e, const glm::vec3& colour) {
        if (!CheckFinite("sprite_color", "the colour", {colour.x, colour.y, colour.z})) return;
        if (Sprite* sprite = alive.Of<Sprite>(e)) {
          // Limited per channel: (-1, 0.5, 3) becomes (0, 0.5, 3). The alpha is carried over,
          // because only `sprite_alpha` changes it.
          const glm::vec3 rgb = glm::max(colour, glm::vec3(0.0f));
          sprite->color = glm::vec4(rgb, sprite->color.a);
        }
      });
  type["sprite_alpha"] = sol::property(
      [alive](const Ent& e) {
        const Sprite* sprite = alive.Of<Sprite>(e);
        return sprite ? sprite->color.a : 0.0f;
      },
      [this, alive](const Ent& e, double value) {
        if (!CheckFinite("sprite_alpha", "the alpha", {value})) return;
        // Unlike the colour, alpha has an upper limit too: 1.5 stores 1 and -0.2 stores 0.
        if (Sprite* sprite = alive.Of<Sprite>(e)) sprite->color.a = std::clamp(static_cast<float>(value), 0.0f, 1.0f);
      });
  // The integer counterpart of `flag`. The setter keeps the `where` pointer, not a copy of the
  // text, so callers must pass a string that lives as long as the property, such as a literal.
  auto whole = [this, alive](int Sprite::*member, const char* where) {
    return sol::property(
        [alive, member](const Ent& e) {
          const Sprite* sprite = alive.Of<Sprite>(e);
          return sprite ? sprite->*member : 0;
        },
        [this, alive, member, where](const Ent& e, sol::object value) {
          if (value.get_type() != sol::type::number)
            throw std::invalid_argument(std::string(where) + " takes a number");
          const std::optional<int> number = WholeNumber(value, where);
          Sprite* sprite = alive.Of<Sprite>(e);
          // Any int is accepted, negative ones included; a non-finite number was reported by
          // `WholeNumber` and leaves the field alone.
          if (number && sprite) sprite->*member = *number;
        });
  };
  type["sprite_layer"] = whole(&Sprite::layer, "sprite_layer");
  type["sprite_order"] = whole(&Sprite::order, "sprite_order");
}

}  // namespace qv
