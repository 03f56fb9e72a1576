// The `Entity` type's own index functions. sol2 answers a member access with checks of the value
// against several registry metatables, a hash lookup of the member's name and, for a vec3, its
// generic userdata machinery; a loop that moves ten thousand entities a frame spends most of its
// time there. The functions here sit in front of sol2's: the commonest members are matched by the
// address of their interned name, the entity by one metatable comparison, and vec3 results are
// built straight into sol2's userdata layout. Every other key, and every value of another kind,
// goes on to sol2's functions unchanged, so results and error texts stay sol2's.
#include <lua.hpp>
#include "script/Sol.h"

#include "script/ScriptSystemImpl.h"

namespace qv {
namespace {

constexpr int kFastMemberCount = static_cast<int>(FastEntityMember::kCount);
constexpr const char* kFastMemberNames[kFastMemberCount] = {"position", "rotation", "valid"};

/// Upvalues sol2 gives its index closures. Ours are copies of them (sol2's function reads its
/// own at fixed places) followed by the ones below.
constexpr int kSolUpvalues = 5;
constexpr int kImplUpvalue = kSolUpvalues + 1;        // light userdata: the ScriptSystem::Impl
constexpr int kEntityTypeUpvalue = kSolUpvalues + 2;  // the metatable of Entity values
constexpr int kVec3TypeUpvalue = kSolUpvalues + 3;    // the metatable of vec3 values
constexpr int kFirstNameUpvalue = kSolUpvalues + 4;   // the member names, kept alive here
constexpr int kUpvalueCount = kFirstNameUpvalue + kFastMemberCount - 1;

ScriptSystem::Impl& ImplOf(lua_State* L) {
  return *static_cast<ScriptSystem::Impl*>(lua_touserdata(L, lua_upvalueindex(kImplUpvalue)));
}

/// The member the key at `index` names, or kCount.
FastEntityMember MemberOf(lua_State* L, int index, const FastEntityMembers& fast) {
  if (lua_type(L, index) != LUA_TSTRING) return FastEntityMember::kCount;
  const char* key = lua_tostring(L, index);
  for (int i = 0; i < kFastMemberCount; ++i) {
    if (key == fast.names[i]) return static_cast<FastEntityMember>(i);
  }
  return FastEntityMember::kCount;
}

/// The value at `index` is a full userdata with the metatable in upvalue `typeUpvalue` (a script
/// can give a table the same metatable).
bool HasType(lua_State* L, int index, int typeUpvalue) {
  if (lua_type(L, index) != LUA_TUSERDATA || !lua_getmetatable(L, index)) return false;
  const bool same = lua_rawequal(L, -1, lua_upvalueindex(typeUpvalue));
  lua_pop(L, 1);
  return same;
}

/// The value of a userdata whose metatable says it is a T, read from sol2's layout without the
/// checks sol2's own getter repeats (its safe mode looks the metatables up again by name).
template <class T>
const T& ValueAt(lua_State* L, int index) {
  sol::stack::record tracking;
  return *sol::stack::unqualified_getter<sol::detail::as_value_tag<T>>::get_no_lua_nil(L, index, tracking);
}

int PushVec3(lua_State* L, const glm::vec3& v) {
  return sol::stack::unqualified_pusher<sol::detail::as_value_tag<glm::vec3>>::push_fx(
      L,
      [L] {
        lua_pushvalue(L, lua_upvalueindex(kVec3TypeUpvalue));
        lua_setmetatable(L, -2);
      },
      v);
}

int IndexEntity(lua_State* L) {
  ScriptSystem::Impl& impl = ImplOf(L);
  const FastEntityMember member = MemberOf(L, 2, impl.fastMembers);
  if (member == FastEntityMember::kCount || !HasType(L, 1, kEntityTypeUpvalue)) return impl.fastMembers.solIndex(L);
  const Entity e = ValueAt<Ent>(L, 1).entity;
  switch (member) {
    case FastEntityMember::kPosition: return PushVec3(L, impl.WorldPosition(e));
    case FastEntityMember::kRotation: return PushVec3(L, impl.ScriptWorldRotation(e));
    case FastEntityMember::kValid: lua_pushboolean(L, impl.IsAlive(e)); return 1;
    case FastEntityMember::kCount: break;
  }
  return impl.fastMembers.solIndex(L);
}

int NewIndexEntity(lua_State* L) {
  ScriptSystem::Impl& impl = ImplOf(L);
  const FastEntityMember member = MemberOf(L, 2, impl.fastMembers);
  // `valid` cannot be written: sol2 raises its error for it.
  const bool settable = member == FastEntityMember::kPosition || member == FastEntityMember::kRotation;
  if (!settable || !HasType(L, 1, kEntityTypeUpvalue) || !HasType(L, 3, kVec3TypeUpvalue)) {
    return impl.fastMembers.solNewIndex(L);
  }
  const Entity e = ValueAt<Ent>(L, 1).entity;
  const glm::vec3 v = ValueAt<glm::vec3>(L, 3);
  if (member == FastEntityMember::kPosition) {
    impl.WritePosition(e, v, "position");
  } else {
    impl.WriteRotation(e, v);
  }
  return 0;
}

/// The `Entity` table's new-index: a script that defines a member of the type under one of the
/// fast names gets its definition, so sol2 answers that name from then on.
int DefineEntityMember(lua_State* L) {
  ScriptSystem::Impl& impl = ImplOf(L);
  const FastEntityMember member = MemberOf(L, 2, impl.fastMembers);
  if (member != FastEntityMember::kCount) impl.fastMembers.names[static_cast<int>(member)] = nullptr;
  return impl.fastMembers.solDefine(L);
}

/// Pushes a copy of sol2's index closure at `closure` in front of `replacement`, with our own
/// upvalues after sol2's; false (nothing pushed) when sol2's closure is not the kind expected.
bool PushReplacement(lua_State* L, int closure, lua_CFunction replacement, lua_CFunction& sol, void* impl,
                     int entityType, int vec3Type, const char* (&names)[kFastMemberCount]) {
  sol = lua_tocfunction(L, closure);
  if (!sol || !lua_getupvalue(L, closure, kSolUpvalues)) return false;
  lua_pop(L, 1);
  if (lua_getupvalue(L, closure, kSolUpvalues + 1)) {
    lua_pop(L, 1);
    return false;
  }
  luaL_checkstack(L, kUpvalueCount + 1, "too many upvalues");
  for (int i = 1; i <= kSolUpvalues; ++i) lua_getupvalue(L, closure, i);
  lua_pushlightuserdata(L, impl);
  lua_pushvalue(L, entityType);
  lua_pushvalue(L, vec3Type);
  // Lua keeps one copy of each short string: these are the very names scripts index with.
  for (int i = 0; i < kFastMemberCount; ++i) names[i] = lua_pushstring(L, kFastMemberNames[i]);
  lua_pushcclosure(L, replacement, kUpvalueCount);
  return true;
}

}  // namespace

void ScriptSystem::Impl::SpeedUpEntityMembers() {
  fastMembers = {};
  lua_State* L = lua->lua_state();
  const int top = lua_gettop(L);
  luaL_getmetatable(L, sol::usertype_traits<Ent>::metatable().c_str());
  const int entityType = lua_gettop(L);
  luaL_getmetatable(L, sol::usertype_traits<glm::vec3>::metatable().c_str());
  const int vec3Type = lua_gettop(L);
  lua_getglobal(L, "Entity");
  if (!lua_istable(L, entityType) || !lua_istable(L, vec3Type) || !lua_getmetatable(L, -1)) {
    lua_settop(L, top);
    return;
  }
  const int entityTable = lua_gettop(L);  // the metatable of the `Entity` table itself
  lua_getfield(L, entityType, "__index");
  lua_getfield(L, entityType, "__newindex");
  lua_getfield(L, entityTable, "__newindex");
  const int sol = entityTable + 1;
  FastEntityMembers found;
  if (PushReplacement(L, sol, &sol::detail::static_trampoline<&IndexEntity>, found.solIndex, this, entityType, vec3Type,
                      found.names) &&
      PushReplacement(L, sol + 1, &sol::detail::static_trampoline<&NewIndexEntity>, found.solNewIndex, this, entityType,
                      vec3Type, found.names) &&
      PushReplacement(L, sol + 2, &sol::detail::static_trampoline<&DefineEntityMember>, found.solDefine, this,
                      entityType, vec3Type, found.names)) {
    lua_setfield(L, entityTable, "__newindex");
    lua_setfield(L, entityType, "__newindex");
    lua_setfield(L, entityType, "__index");
    fastMembers = found;
  }
  lua_settop(L, top);
}

}  // namespace qv
