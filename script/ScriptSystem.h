#pragma once
// Runs the Lua scripts of the running level: one fresh Lua state per level start, one script
// instance per script (the scene script, plugin scripts, test scripts, then each entity with a
// `Script`), their hooks every frame, `after` timers and deferred entity destruction. The rest of
// the program reaches the scripts only through this class; the scripts reach the program only
// through the GameContext given to Start.
#include <memory>
#include <string>

namespace qv {

struct GameContext;

class ScriptSystem {
 public:
  ScriptSystem();
  ~ScriptSystem();
  ScriptSystem(const ScriptSystem&) = delete;
  ScriptSystem& operator=(const ScriptSystem&) = delete;

  /// Starts scripting for the level that `context.scene` holds: stops what ran before, makes a
  /// new Lua state, registers the API, creates the instances and runs their `on_start` hooks.
  /// Called at every level start, after physics, navigation and sounds are built.
  void Start(GameContext& context);

  /// Ends scripting and closes the Lua state. Harmless when nothing runs; never touches the
  /// context when nothing runs (the destructor may call it after the context is gone).
  void Stop();

  /// One script frame: publishes `time`, runs due `after` timers, calls every `on_update` and
  /// then destroys the entities that scripts queued. `dt` is the frame time already scaled by
  /// the game's time scale (seconds). Does nothing while scripting is not running.
  void Update(float dt);

  /// The scripts' global `game` as compact JSON text, for the next level (GameContext's
  /// carried state). Empty when scripting is not running, when `game` is nil, or when it holds
  /// a key that JSON cannot take (reported as a script error).
  std::string SerializeGameState();

  /// True from Start to Stop (a Lua state exists).
  bool Running() const;

  struct Impl;
  /// The state behind this object; the Lua bindings and tests of script/ work on it directly.
  Impl& Internals() { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace qv
