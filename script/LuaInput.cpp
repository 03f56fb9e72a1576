// The `input` table: actions, mouse buttons and keys by name, the move stick, the gamepad and
// the label of an action's binding. It only reads what the devices sampled this frame.
#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>

#include "script/GameContext.h"
#include "script/ScriptDevices.h"
#include "script/ScriptSystemImpl.h"

namespace qv {
namespace {

/// ASCII letters only: a byte above 0x7F belongs to a UTF-8 sequence and stays as it is.
std::string UpperAscii(std::string_view text) {
  std::string upper(text);
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return upper;
}

/// Whether a control is held (`pressed` false) or went down this frame (`pressed` true): an
/// action by its exact name first, so rebinding is followed, then a mouse button, then a key.
bool Control(const ScriptDevices* devices, std::string_view name, bool pressed) {
  if (!devices) return false;
  if (auto action = FindInputAction(name))
    return pressed ? devices->ActionPressed(*action) : devices->ActionDown(*action);
  const std::string upper = UpperAscii(name);
  if (upper == "MOUSE1" || upper == "MOUSE2") {
    const int button = upper == "MOUSE1" ? 0 : 1;
    return pressed ? devices->MousePressed(button) : devices->MouseDown(button);
  }
  const int key = ParseKeyName(upper);
  if (key < 0) return false;
  return pressed ? devices->KeyPressed(key) : devices->KeyDown(key);
}

/// input.down (`kPressed` false) and input.pressed as plain C functions over the script system
/// in their first upvalue: scripts poll them every frame, so they skip the binding layer's
/// dispatch and read the name in place. Anything but a string is a Lua error, as for every
/// required argument.
///
/// Every action name found is kept with its action in a table in the second upvalue: Lua's
/// short strings are interned and hashed once, so finding a name again is one table read.
template <bool kPressed>
int ControlFunction(lua_State* L) {
  if (lua_type(L, 1) != LUA_TSTRING) return luaL_typeerror(L, 1, "string");
  const auto* scripts = static_cast<const ScriptSystem::Impl*>(lua_touserdata(L, lua_upvalueindex(1)));
  const ScriptDevices* devices = scripts->context->services.devices;
  lua_pushvalue(L, 1);
  if (lua_rawget(L, lua_upvalueindex(2)) == LUA_TNUMBER) {
    const auto action = static_cast<InputAction>(lua_tointeger(L, -1));
    lua_pushboolean(L, devices && (kPressed ? devices->ActionPressed(action) : devices->ActionDown(action)));
    return 1;
  }
  lua_pop(L, 1);
  std::size_t length = 0;
  const char* name = lua_tolstring(L, 1, &length);
  if (const auto action = FindInputAction(std::string_view(name, length))) {
    lua_pushvalue(L, 1);
    lua_pushinteger(L, static_cast<lua_Integer>(*action));
    lua_rawset(L, lua_upvalueindex(2));  // at most one entry per action
  }
  lua_pushboolean(L, Control(devices, std::string_view(name, length), kPressed));
  return 1;
}

}  // namespace

int ParseKeyName(std::string_view name) {
  const std::string upper = UpperAscii(name);
  if (upper.size() == 1 && ((upper[0] >= 'A' && upper[0] <= 'Z') || (upper[0] >= '0' && upper[0] <= '9'))) {
    return upper[0];
  }
  // Built on first use, by one thread, and kept for the process.
  static const std::unordered_map<std::string, int> kKeys = {
      {"SPACE", 32}, {"ENTER", 257}, {"TAB", 258}, {"BACKSPACE", 259}, {"RIGHT", 262}, {"LEFT", 263},
      {"DOWN", 264}, {"UP", 265},    {"F2", 291},  {"F3", 292},        {"F4", 293},    {"F6", 295},
      {"F7", 296},   {"F8", 297},    {"F9", 298},  {"SHIFT", 340},     {"CTRL", 341},  {"ALT", 342},
  };
  auto it = kKeys.find(upper);
  return it == kKeys.end() ? -1 : it->second;
}

void ScriptSystem::Impl::BindInput() {
  sol::table input = lua->create_table();
  lua_State* L = lua->lua_state();
  for (const auto& [name, function] :
       {std::pair{"down", &ControlFunction<false>}, std::pair{"pressed", &ControlFunction<true>}}) {
    input.push();
    lua_pushlightuserdata(L, this);
    lua_createtable(L, 0, kInputActionCount);
    lua_pushcclosure(L, function, 2);
    lua_setfield(L, -2, name);
    lua_pop(L, 1);
  }
  // In the player's own frame (x right, y forward): not a world vector, so not converted.
  input.set_function("move", [this]() {
    const glm::vec2 move = context->services.devices ? context->services.devices->MoveVector() : glm::vec2(0.0f);
    return std::make_tuple(move.x, move.y);
  });
  input.set_function("gamepad",
                     [this]() { return context->services.devices && context->services.devices->GamepadConnected(); });
  input.set_function("label", [this](const std::string& name) -> std::string {
    const auto action = FindInputAction(name);
    if (!action || !context->services.devices) return "?";
    return context->services.devices->ActionLabel(*action);
  });
  (*lua)["input"] = input;
}

}  // namespace qv
