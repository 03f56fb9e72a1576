// The `vec3` value type: three 32-bit floats in a full userdata, copied in and out of the engine.
// The type knows no coordinate space; API functions convert at the boundary.
#include <cmath>
#include <cstdio>
#include <glm/vec3.hpp>
#include "script/Sol.h"
#include <string>
#include <type_traits>

#include "script/LuaBindings.h"

namespace qv {
namespace {

/// Lengths at or below this are treated as zero by `normalized` (the vector is returned as is).
constexpr float kNormalizeEpsilon = 1e-8f;

float Length(const glm::vec3& v) { return std::sqrt(v.x * v.x + v.y * v.y + v.z * v.z); }

glm::vec3 Normalized(const glm::vec3& v) {
  const float length = Length(v);
  if (!(length > kNormalizeEpsilon)) return v;
  const float inverse = 1.0f / length;
  return {v.x * inverse, v.y * inverse, v.z * inverse};
}

std::string ToText(const glm::vec3& v) {
  char buffer[96];
  std::snprintf(buffer, sizeof(buffer), "vec3(%.3f, %.3f, %.3f)", static_cast<double>(v.x), static_cast<double>(v.y),
                static_cast<double>(v.z));
  return buffer;
}

}  // namespace

void BindVec3(sol::state_view lua) {
  using V = glm::vec3;
  lua.new_usertype<V>(
      "vec3", sol::call_constructor, sol::constructors<V(), V(float), V(float, float, float)>(), "new",
      sol::constructors<V()>(), "x", &V::x, "y", &V::y, "z", &V::z, sol::meta_function::addition,
      [](const V& a, const V& b) { return V(a.x + b.x, a.y + b.y, a.z + b.z); }, sol::meta_function::subtraction,
      [](const V& a, const V& b) { return V(a.x - b.x, a.y - b.y, a.z - b.z); },
      // Tried in this order: vector * number, number * vector, vector * vector (componentwise).
      sol::meta_function::multiplication,
      sol::overload([](const V& v, float s) { return V(v.x * s, v.y * s, v.z * s); },
                    [](float s, const V& v) { return V(v.x * s, v.y * s, v.z * s); },
                    [](const V& a, const V& b) { return V(a.x * b.x, a.y * b.y, a.z * b.z); }),
      // Division by zero gives the float infinities or NaN; nothing is checked.
      sol::meta_function::division, [](const V& v, float s) { return V(v.x / s, v.y / s, v.z / s); },
      // Spelled out so that a zero component becomes -0 (0 - v would give +0).
      sol::meta_function::unary_minus, [](const V& v) { return V(-v.x, -v.y, -v.z); },
      // Float comparison: NaN is unequal to itself, 0 equals -0.
      sol::meta_function::equal_to, [](const V& a, const V& b) { return a.x == b.x && a.y == b.y && a.z == b.z; },
      sol::meta_function::to_string, &ToText, "length", &Length, "normalized", &Normalized, "dot",
      [](const V& a, const V& b) { return a.x * b.x + a.y * b.y + a.z * b.z; }, "cross",
      [](const V& a, const V& b) { return V(a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x); },
      "distance", [](const V& a, const V& b) { return Length(V(b.x - a.x, b.y - a.y, b.z - a.z)); },
      // t is not clamped: values outside 0..1 extrapolate.
      "lerp",
      [](const V& a, const V& b, float t) {
        return V((1.0f - t) * a.x + t * b.x, (1.0f - t) * a.y + t * b.y, (1.0f - t) * a.z + t * b.z);
      });
  static_assert(std::is_trivially_destructible_v<V>);
  DropFinalizer(lua.lua_state(), sol::usertype_traits<V>::metatable().c_str());
}

void DropFinalizer(lua_State* L, const char* metatable) {
  if (luaL_getmetatable(L, metatable) == LUA_TTABLE) {
    lua_pushnil(L);
    lua_setfield(L, -2, "__gc");
  }
  lua_pop(L, 1);
}

}  // namespace qv
