#pragma once
// The state behind ScriptSystem and the operations that the Lua bindings share. Internal to
// script/: binding groups and tests include it; the rest of the program sees ScriptSystem.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <glm/vec3.hpp>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include "script/Sol.h"
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "scene/Animation.h"
#include "scene/Entity.h"
#include "scene/Registry.h"
#include "scene/Transform.h"
#include "script/PluginApi.h"
#include "script/ScriptSystem.h"

namespace qv {

struct GameContext;

/// A Lua value that is called in protected mode, with the message handler it is called under
/// (the binding layer's default: the error's message followed by the stack traceback). Empty
/// when the value is nil.
struct ProtectedFunction {
  sol::reference function;
  sol::reference handler;
  explicit operator bool() const { return function.valid(); }
};

/// The Lua `Entity` value: one registry identifier, nothing else. It never holds a pointer, so
/// a value that outlives its entity is simply not alive any more.
struct Ent {
  Entity entity = kNullEntity;
};

/// The `Entity` members that the type's own index functions answer before sol2's general
/// lookup (LuaEntityIndex.cpp): the commonest in per-frame loops.
enum class FastEntityMember { kPosition, kRotation, kValid, kCount };

/// What those index functions need besides their closures' upvalues.
struct FastEntityMembers {
  /// sol2's index and new-index functions of the type, which answer every other key, and the
  /// new-index of the `Entity` table, which defines members.
  lua_CFunction solIndex = nullptr;
  lua_CFunction solNewIndex = nullptr;
  lua_CFunction solDefine = nullptr;
  /// The interned Lua names of the members, by FastEntityMember; compared by address. Null
  /// for a member a script has redefined through the `Entity` table: sol2 answers it then.
  const char* names[static_cast<int>(FastEntityMember::kCount)] = {};
};

/// One running script: its chunk ran once in its own environment, and the engine calls the
/// hooks the chunk defined.
struct ScriptInstance {
  /// The script's entity; kNullEntity for the scene, plugin and test scripts, and after the
  /// entity is destroyed.
  Entity entity = kNullEntity;
  /// Used in error messages and as the chunk name.
  std::string name;
  /// The script's own globals; reads fall back to the global table.
  sol::environment environment;
  ProtectedFunction onStart;
  ProtectedFunction onUpdate;
  ProtectedFunction onTriggerEnter;
  ProtectedFunction onTriggerExit;
  ProtectedFunction onInteract;
  /// Set by a hook's error or the entity's destruction: no hook of it runs again this level.
  bool failed = false;
  /// Set when `on_start` has been attempted (a failing `on_start` is not retried).
  bool started = false;
};

/// One pending `after` call. Timers belong to no instance: a failed script's timers still run.
struct ScriptTimer {
  float due = 0.0f;  // seconds on GameContext::gameTime
  ProtectedFunction function;
};

/// Bytes one level's Lua state may hold; past it an allocation fails and Lua raises "not enough
/// memory" in the script that asked.
inline constexpr std::size_t kScriptMemoryLimit = std::size_t{1} << 30;
/// Seconds one call from the engine into a script (a chunk, a hook, a timer) may run before
/// the script gets an error, so a runaway loop cannot freeze the game.
inline constexpr double kScriptTimeBudget = 5.0;
/// Lua instructions between two looks at the clock.
inline constexpr int kScriptHookInstructions = 100000;
/// Entities one call from the engine into a script may spawn (`spawn`, `Entity:clone` and
/// `spawn_model`, with whatever the new entities' own scripts spawn as they start). Past it the
/// call is stopped as a runaway is. A stopped call (by either budget) leaves nothing it spawned
/// behind: thousands of new bodies stall the frames after it for minutes, long after the loop
/// that made them has ended.
inline constexpr int kScriptSpawnBudget = 4000;
/// Physics bodies a level may hold before `spawn`, `Entity:clone` and `spawn_model` refuse to add
/// more (a Lua error): many calls that each stay within their budget must not add up to a level
/// the physics cannot step.
inline constexpr int kMaxLevelBodies = 10000;

/// The limits of one Lua state. Its address is the state's allocator data, so the allocator and
/// the instruction hook find it from the state alone. A watcher thread of its own arms the hook
/// once a call runs past its budget (ScriptLimits.cpp says why).
struct ScriptLimits {
  ScriptLimits() = default;
  ~ScriptLimits();
  ScriptLimits(const ScriptLimits&) = delete;
  ScriptLimits& operator=(const ScriptLimits&) = delete;

  /// A call from the engine into the scripts begins or ends; nested calls share the outermost
  /// call's budget. Main thread only.
  void BeginCall();
  void EndCall();
  /// The watcher thread's loop.
  void Watch();
  /// The current call makes `count` more entities. True once the call has made more than its
  /// spawn budget: it is then stopped as a runaway is (every instruction raises the error until
  /// the call returns), and the caller raises SpawnStopMessage at once. False outside any call.
  /// Main thread only.
  bool CountSpawned(std::size_t count);
  /// "spawned more than <budget> entities in one call, so it was stopped".
  std::string SpawnStopMessage() const;

  std::size_t memoryLimit = kScriptMemoryLimit;
  std::size_t memoryUsed = 0;
  double timeBudget = kScriptTimeBudget;
  /// When the outermost call into the scripts began.
  std::chrono::steady_clock::time_point callStart;
  int callDepth = 0;
  std::size_t spawnBudget = kScriptSpawnBudget;
  /// Entities the outermost call has spawned so far, and whether that stopped it.
  std::size_t spawned = 0;
  bool spawnStopped = false;
  /// The outermost call ran past its time budget and was stopped.
  bool timeStopped = false;
  /// The roots of what the outermost call spawned (a clone, a model's root).
  std::vector<Entity> spawnedRoots;
  /// Called by EndCall, once the outermost call is over, with what that call spawned when it was
  /// stopped (by either budget): a stopped call leaves nothing it spawned behind.
  std::function<void(const std::vector<Entity>&)> takeBack;

  // Shared with the watcher, under watchMutex.
  std::mutex watchMutex;
  std::condition_variable watchWake;
  bool watchStop = false;
  bool callRunning = false;
  std::uint64_t callNumber = 0;
  lua_State* main = nullptr;
  std::thread watcher;
};

/// A new Lua state whose allocations count against `limits` and whose calls are timed; `limits`
/// must outlive it.
std::unique_ptr<sol::state> NewLimitedState(ScriptLimits& limits);

/// Makes coroutine.create and coroutine.wrap give their coroutines the time-budget hook. Call
/// once the libraries are open.
void LimitCoroutines(lua_State* L);

/// Times one call into the scripts.
class ScriptCallScope {
 public:
  explicit ScriptCallScope(ScriptLimits& limits) : limits_(limits) { limits_.BeginCall(); }
  ~ScriptCallScope() { limits_.EndCall(); }
  ScriptCallScope(const ScriptCallScope&) = delete;
  ScriptCallScope& operator=(const ScriptCallScope&) = delete;

 private:
  ScriptLimits& limits_;
};

/// The text of a Lua error value: strings and numbers as text, anything else "unknown exception"
/// followed by the value's type and what tostring makes of it, in brackets.
std::string LuaErrorText(lua_State* L, int index);

/// A function, or a table or userdata whose metatable has __call.
bool Callable(const sol::object& value);

/// The value when it is a Lua integer; a float, even a whole one such as 2.0, is not.
std::optional<lua_Integer> LuaInteger(const sol::object& value);

/// The particle count of `Entity:emit`: a Lua integer clamped to 32 bits; 20 for anything else
/// (absent, nil, a float even when whole).
std::int32_t ParticleCount(const sol::object& count);

/// A number rounded to the nearest integer, clamped to the int range while still a double
/// (converting a value outside it would be undefined); NaN gives 0.
int RoundToInt(double value);

/// Makes the state's default message handler for protected calls append the stack traceback to
/// LuaErrorText of the error.
void UseScriptMessageHandler(lua_State* L);

struct ScriptSystem::Impl {
  Impl();

  // Lifecycle (ScriptSystem.cpp).
  void StartLevel(GameContext& context);
  void EndLevel();
  void Update(float dt);
  std::string SerializeGameState();

  /// Destroys the entities queued by `Entity:destroy`, in queue order.
  void DestroyPending();

  /// Fills a new Lua state with the API, in registration order (ScriptBind.cpp).
  void Bind();
  /// The `Entity` type with its identity, hierarchy, props and call members (LuaEntity.cpp).
  void BindEntity();
  /// The transform members of `Entity` (LuaEntityPose.cpp).
  void BindEntityPose();
  /// The physics, vehicle, navigation, particle, shape-key and sound members of `Entity`
  /// (LuaEntitySim.cpp).
  void BindEntitySim();
  /// The animation members of `Entity` (LuaAnimation.cpp).
  void BindEntityAnimation();
  /// The sprite members of `Entity` (LuaEntitySprite.cpp).
  void BindEntitySprite();
  /// Puts the `Entity` type's own index functions in front of sol2's, for the members of
  /// FastEntityMember (LuaEntityIndex.cpp). Called once every member is bound. Without the
  /// binding layout it expects it changes nothing, and sol2 answers every member.
  void SpeedUpEntityMembers();
  /// The animation globals, registered after the world functions (LuaAnimation.cpp).
  void BindAnimation();
  /// The light and material members of `Entity` (LuaEntityLook.cpp).
  void BindEntityLook();
  /// The world and game functions registered with the other globals (LuaWorld.cpp).
  void BindWorld();
  /// pause_enabled, pause_game, set_checkpoint, level_name, play_music, stop_music, registered
  /// after the graphics functions (LuaWorld.cpp).
  void BindGameFlow();
  /// The `input` table (LuaInput.cpp).
  void BindInput();
  /// The `net` table (LuaNet.cpp), registered after the rest of the API.
  void BindNet();
  /// The `vr` table: headset and controller records, vibration requests.
  void BindVr();
  /// The `ui` table (LuaUi.cpp).
  void BindUi();
  /// The graphics and world-look functions (LuaGraphics.cpp).
  void BindGraphics();
  /// The player globals (LuaPlayer.cpp).
  void BindPlayer();
  /// The `camera` table (LuaPlayer.cpp).
  void BindCamera();
  /// `save`, `load` and `delete_save` (ScriptSaveData.cpp).
  void BindSaveData();
  /// `require`, `plugins` and one table per plugin with native functions, named by the plugin's
  /// id (ScriptPlugins.cpp). Registered last, after every other group.
  void BindPlugins();

  // Plugins and modules (ScriptPlugins.cpp).
  /// The body of `require`: the cached result, else the module file from the plugins, the
  /// level's "scripts" folder or the level folder, run once in its own environment. Throws (a
  /// Lua error for the script) for a name that is not a relative path without "..", a module
  /// that is missing, requires itself or fails; failures are not cached.
  sol::object LoadModule(const std::string& name);
  /// The body of every native-function closure: the arguments as a compact JSON array to `fn`,
  /// its reply as JSON, a string or nil. Throws (a Lua error) for an argument JSON cannot take.
  sol::object CallNative(const sol::variadic_args& arguments, QvNativeFunction fn, void* user);
  /// The plugins' run_lua: the chunk "@plugin" in the global environment, its first result as
  /// compact JSON; "null" after any error, which is reported under "plugin run_lua". Never
  /// throws.
  std::string RunPluginLua(const char* code);

  // Save data (ScriptSaveData.cpp). The file is read anew by every call and written whole.
  /// UserDataDir(game title)/"save.json".
  std::filesystem::path SaveFilePath() const;
  /// The body of `save`: stores the value under the key, or erases the key for nil. Throws (a
  /// Lua error for the script) when the value cannot become JSON; the file is then untouched.
  void SaveValue(const std::string& key, const sol::object& value);
  /// The body of `load`: the saved value, or `fallback` when the file has no such key.
  sol::object LoadValue(const std::string& key, const sol::object& fallback);

  // Instances, hooks and errors (ScriptInstances.cpp).
  /// Runs the source once in a new environment and records its hooks; false (after reporting
  /// the error) when it fails to load or run.
  bool CreateInstance(Entity entity, const std::string& name, std::string_view source);
  /// Calls `on_start` once (with `self` for entity scripts).
  void StartInstance(ScriptInstance& instance);
  /// Creates and starts the instance of an entity created while the level runs.
  void StartEntityScript(Entity entity);
  /// Calls one hook of an instance in protected mode; an error is reported and silences the
  /// instance. Does nothing for a failed instance or an empty hook. The arguments are values
  /// (dt; self, dt; a, b) or a std::vector<sol::object> spread in order (self, then a list).
  template <class... Args>
  void CallHook(ScriptInstance& instance, const ProtectedFunction& hook, Args&&... args);
  /// Logs "Script <name>: <message>" at error level and keeps it among the six most recent
  /// script errors of the context.
  void ReportError(const std::string& name, const std::string& message);
  /// Logs once, when a script's error ends it: "Script <name> stopped after an error".
  void ReportStopped(const std::string& name);
  /// nil for the null entity, else a new `Entity` value (alive or not).
  sol::object PushEntity(Entity entity);
  /// The instance recorded for the entity, or null.
  ScriptInstance* FindInstance(Entity entity);
  /// Moves every timer due at `now` to the end of `run`, keeping the order of both lists.
  void TakeDueTimers(float now, std::vector<ScriptTimer>& run);
  /// `value` as a protected function under the default message handler.
  ProtectedFunction MakeProtected(const sol::object& value) const;
  /// Calls the function on the stack below `argCount` arguments under `handler` and pops them;
  /// the error text when it fails ("unknown exception" for an error that is not text). On
  /// success its first `resultCount` results are left on the stack.
  std::optional<std::string> CallOnStack(const sol::reference& handler, int argCount, int resultCount = 0);
  /// The value named `name` in the instance's environment, read through its metatable so that a
  /// global of that name counts too. The read is protected: a script may make lookups raise (a
  /// "strict" module). The error text, or nothing with the value in `out`.
  std::optional<std::string> LookUp(ScriptInstance& instance, const std::string& name, sol::object& out);
  /// Runs `body(L)` in protected mode on the `argCount` values at the top of the stack. `body`
  /// must use only the Lua C API (an error unwinds straight past it) and return how many
  /// results it pushed; `resultCount` of them stay on the stack on success. Engine code that
  /// reads script-owned tables goes through this, since a metamethod can raise an error.
  template <class Body>
  std::optional<std::string> RunProtected(Body& body, int argCount, int resultCount);
  /// The protected call of `function` with the given arguments; its results are discarded.
  template <class... Args>
  std::optional<std::string> ProtectedCall(const ProtectedFunction& function, Args&&... args);

  // Argument helpers of the bindings (ScriptInstances.cpp).
  /// True when every value is a finite number; otherwise reports "<what> must be a finite
  /// number; ignored" under `where` (the function's name) and gives false. Values the frame
  /// integrates (time scale, fades, positions) must never become NaN or infinity.
  bool CheckFinite(const char* where, const char* what, std::initializer_list<double> values);
  /// The values of `keys` in an option table (a table, or a userdata that indexes like one),
  /// nil for a missing key, read with its metamethods in protected mode: an error there becomes
  /// a Lua error of the calling script. Any other kind of `source` is a Lua error too.
  std::vector<sol::object> ReadFields(const sol::object& source, const char* where,
                                      std::initializer_list<const char*> keys);

  /// Clip options of `play_animation`: a table ("loop", "speed", "fade", "root_motion"), or a
  /// boolean loop flag with `speed` beside it; anything else plays once at speed 1. Unlike
  /// AnimationPlayParams' own defaults, nothing loops unless asked.
  AnimationPlayParams ReadAnimationOptions(const sol::object& options, const sol::object& speed);
  /// A number as an int: a Lua integer clamped to the int range, another number rounded.
  /// Nothing for a value that is not a number, and for NaN or infinity, which are reported
  /// under `where`.
  std::optional<int> WholeNumber(const sol::object& value, const char* where);

  // Entities (ScriptEntities.cpp).
  /// Not null, alive in the registry and with a Transform.
  bool IsAlive(Entity entity) const;
  /// Destroys the entity and its descendants, every child before its parent; their instances
  /// are silenced. Nothing for an entity that is already gone.
  void DestroyTree(Entity entity);
  /// Visits the entity and its descendants, each before its children; among siblings the one
  /// whose Parent came first in the storage goes first. Each entity is visited once, also when
  /// the Parent links form a cycle.
  void ForEachInTree(Entity root, const std::function<void(Entity)>& visitor);
  /// Direct children, in the order the Parent storage is walked (newest first).
  std::vector<Entity> ChildrenOf(Entity parent) const;
  /// `ancestor` is `entity` or one of the parents above it (at most Scene::kMaxParentDepth
  /// steps up, through parents the registry holds alive).
  bool IsAncestorOrSelf(Entity ancestor, Entity entity) const;

  // Spawning (ScriptSpawning.cpp).
  /// A root copy of one entity (no children, no Parent) at the source's world pose, or at a
  /// script-space position, with a new body and a started script; null for an invalid source.
  Entity CloneEntity(Entity source, const std::optional<glm::vec3>& position = std::nullopt);
  /// Loads a model file (relative to the level folder) under a new root named after the file's
  /// stem at `pose`, then FinishSpawn. `topLevel` (may be null) receives the model's top-level
  /// entities. Null, and no root left behind, when nothing was imported.
  Entity SpawnModel(const std::string& path, const Transform& pose, bool forNetwork, std::vector<Entity>* topLevel);
  /// `spawn` and `Entity:clone`: CloneEntity within the level's body ceiling and the current
  /// call's spawn budget. Past either it throws (a Lua error of the calling script, its message
  /// starting with `where` for the ceiling) and makes nothing.
  Entity CloneForScript(Entity source, const std::optional<glm::vec3>& position, const char* where);
  /// Throws (a Lua error naming `where` and kMaxLevelBodies) when the level's physics world
  /// already holds that many bodies.
  void RefusePastBodyCeiling(const char* where) const;
  /// Records a root that the current call spawned, for TakeBackSpawns.
  void RecordSpawn(Entity root);
  /// What a stopped call spawned: the scripts of those trees are silenced at once and the trees
  /// queued for destruction, so the frames after a runaway do not pay for what it made.
  void TakeBackSpawns(const std::vector<Entity>& roots);
  /// Gives an imported tree under `root` its bodies, navigation agents and (not for the
  /// network) running scripts, whether or not an entity is a Template; a network tree loses its
  /// NavAgents. With no top-level entity the root is destroyed and the result is null. The tree
  /// counts against the current call's spawn budget; a call that this stops starts no script of
  /// the tree.
  Entity FinishSpawn(Entity root, const std::vector<Entity>& topLevel, bool forNetwork);

  // Poses (ScriptEntities.cpp), in script space unless named otherwise.
  /// The translation of the entity's world matrix (through its Parent chain, not the cache);
  /// (0, 0, 0) for an entity that is not alive.
  glm::vec3 WorldPosition(Entity entity) const;
  /// Moves the entity so that its world position becomes `position`; the player through its
  /// character, a dynamic body with it. False, changing nothing, for a non-finite position;
  /// true (and nothing done) for an entity that is not alive.
  bool SetWorldPosition(Entity entity, const glm::vec3& position);
  /// The position setter's body (also `move`'s): SetWorldPosition, reporting a non-finite
  /// position under `where`.
  void WritePosition(Entity entity, const glm::vec3& position, const char* where);
  /// The world rotation as script angles; (0, 0, 0) for an entity that is not alive.
  glm::vec3 ScriptWorldRotation(Entity entity) const;
  /// The rotation setter's body: non-finite angles are reported under "rotation" and ignored.
  void WriteRotation(Entity entity, const glm::vec3& angles);
  /// Turns the entity to an engine world rotation, keeping its world position and scale; a
  /// dynamic body follows. The caller checks liveness. False, changing nothing, for a
  /// non-finite rotation.
  bool SetWorldRotation(Entity entity, const glm::quat& rotation);

  /// World direction of a local axis (script space in and out, normalised); the player's
  /// forward follows the camera instead. (0, 0, 0) for an entity that is not alive.
  glm::vec3 EntityDirection(Entity entity, const glm::vec3& localAxis) const;

  /// Not owned; set by every StartLevel, null before the first.
  GameContext* context = nullptr;
  /// Memory and time limits of the Lua state; declared before it, so it outlives the state.
  ScriptLimits limits;
  /// Exists from StartLevel to EndLevel: "running" means this is set.
  std::unique_ptr<sol::state> lua;
  /// Creation order; only appended to until EndLevel, so positions and addresses stay valid.
  std::deque<ScriptInstance> instances;
  /// Entity -> position in `instances`.
  std::unordered_map<Entity, std::size_t> entityIndex;
  /// In the order `after` added them.
  std::vector<ScriptTimer> timers;
  /// Entities queued by `Entity:destroy`, destroyed at the end of Update and of Interact.
  std::vector<Entity> pendingDestroy;
  /// Seeded once from the system's random source; not reseeded by StartLevel.
  std::mt19937 random;
  /// Entity number -> props table; a new empty table at every StartLevel.
  sol::reference propsCache;
  /// Set up by SpeedUpEntityMembers for each new state.
  FastEntityMembers fastMembers;
  /// Loaded modules of `require`.
  sol::reference moduleCache;
  /// Modules whose chunk is running, so a module that requires itself gets an error instead of
  /// loading again without end.
  std::vector<std::string> modulesLoading;
  /// State of the `ui` functions: buttons drawn since the last `ui.menu` began, and the text of
  /// every `ui.input` field by id. Kept across levels.
  int uiCounter = 0;
  std::unordered_map<std::string, std::string> uiText;
};

/// The components of entities that are alive; the members give their neutral values for the
/// rest.
struct AliveComponents {
  const ScriptSystem::Impl& impl;
  Registry& registry;
  /// A `const T` is read without counting as a write (its pool's change stamp stays).
  template <class T>
  T* Of(const Ent& e) const {
    if (!impl.IsAlive(e.entity)) return nullptr;
    if constexpr (std::is_const_v<T>) {
      return std::as_const(registry).TryGet<std::remove_const_t<T>>(e.entity);
    } else {
      return registry.TryGet<T>(e.entity);
    }
  }
};

namespace script_detail {
/// One argument of a protected call; a list of values is spread into several arguments, in
/// order (the named events' argument lists).
template <class T>
int PushArgument(lua_State* L, T&& value) {
  return sol::stack::push(L, std::forward<T>(value));
}
inline int PushArgument(lua_State* L, const std::vector<sol::object>& values) {
  luaL_checkstack(L, static_cast<int>(values.size()), "too many arguments");
  for (const sol::object& value : values) value.push(L);
  return static_cast<int>(values.size());
}

template <class Body>
int CallBody(lua_State* L) {
  return (*static_cast<Body*>(lua_touserdata(L, lua_upvalueindex(1))))(L);
}
}  // namespace script_detail

template <class Body>
std::optional<std::string> ScriptSystem::Impl::RunProtected(Body& body, int argCount, int resultCount) {
  lua_State* L = lua->lua_state();
  lua_pushlightuserdata(L, &body);
  lua_pushcclosure(L, &script_detail::CallBody<Body>, 1);
  lua_insert(L, -argCount - 1);
  ScriptCallScope timed(limits);
  if (lua_pcall(L, argCount, resultCount, 0) == LUA_OK) return std::nullopt;
  std::string error = LuaErrorText(L, -1);
  lua_pop(L, 1);
  return error;
}

template <class... Args>
std::optional<std::string> ScriptSystem::Impl::ProtectedCall(const ProtectedFunction& function, Args&&... args) {
  lua_State* L = lua->lua_state();
  function.function.push(L);
  const int argCount = (0 + ... + script_detail::PushArgument(L, std::forward<Args>(args)));
  return CallOnStack(function.handler, argCount);
}

template <class... Args>
void ScriptSystem::Impl::CallHook(ScriptInstance& instance, const ProtectedFunction& hook, Args&&... args) {
  if (instance.failed || !hook) return;
  if (auto error = ProtectedCall(hook, std::forward<Args>(args)...)) {
    instance.failed = true;
    ReportError(instance.name, *error);
    ReportStopped(instance.name);
  }
}

}  // namespace qv
