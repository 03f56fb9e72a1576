#pragma once
// Runs the Lua scripts of the running level: one fresh Lua state per level start, one script
// instance per script (the scene script, plugin scripts, test scripts, then each entity with a
// `Script`), their hooks every frame, `after` timers and deferred entity destruction. The rest of
// the program reaches the scripts only through this class; the scripts reach the program only
// through the GameContext given to StartLevel.
#include <glm/gtc/quaternion.hpp>
#include <glm/vec3.hpp>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <vector>

#include "scene/Entity.h"
#include "sim/EntityScripts.h"

namespace qv {

struct GameContext;
struct PreparedGltf;
struct TriggerEvent;

class ScriptSystem final : public EntityScripts {
 public:
  ScriptSystem();
  ~ScriptSystem();
  ScriptSystem(const ScriptSystem&) = delete;
  ScriptSystem& operator=(const ScriptSystem&) = delete;

  /// Starts scripting for the level that `context.services.scene` holds: stops what ran before,
  /// makes a new Lua state, registers the API, creates the instances and runs their `on_start` hooks.
  /// Called at every level start, after physics, navigation and sounds are built.
  void StartLevel(GameContext& context);

  /// Ends scripting and closes the Lua state. Harmless when nothing runs; never touches the
  /// context when nothing runs (the destructor may call it after the context is gone).
  void EndLevel();

  /// One script frame: publishes `time`, runs due `after` timers, calls every `on_update` and
  /// then destroys the entities that scripts queued. `dt` is the frame time already scaled by
  /// the game's time scale (seconds). Does nothing while scripting is not running.
  void Update(float dt);

  /// The scripts' global `game` as compact JSON text, for the next level (GameContext's
  /// carried state). Empty when scripting is not running or `game` is nil. Members that JSON
  /// cannot take (a key or value the conversion refuses) are left out and reported once as a
  /// script error; the rest is carried.
  std::string SerializeGameState();

  // Calls from the rest of the program into the scripts. Each does nothing, or gives its empty
  // result, while scripting is not running. Hook errors are reported as script errors.

  /// A body entered or left a trigger: the sensor's own script (only) gets
  /// `on_trigger_enter`/`on_trigger_exit`(self, other), other nil for the null entity.
  void OnTrigger(const TriggerEvent& event);
  /// The player used the entity: its `on_interact`(self, player), then the entities scripts
  /// queued for destruction go, whether or not a hook ran.
  void Interact(Entity entity);
  /// True when the entity's script is alive and defines `on_interact`; `prompt` (may be null)
  /// then receives the script's `prompt` text, "Use" when it is absent or not a string.
  bool InteractPrompt(Entity entity, std::string* prompt);
  /// Calls the function of that name in the entity's script with `self`. An error is reported
  /// but does not silence the script.
  void CallFunction(Entity entity, const std::string& name) override;
  /// Calls the function `name` of every live script with the arguments: the elements of an
  /// array, the member values of an object in key order, none for null, else the one value.
  /// Entity scripts get `self` first. Every script receives the same Lua values.
  void FireEvent(const std::string& name, const nlohmann::json& arguments);
  /// Destroys the entity and its descendants with their bodies and scripts.
  void DestroyEntity(Entity entity) override;
  /// A root clone of the entity named `name` at an engine position and rotation, its script
  /// started; null when no entity has that name.
  Entity SpawnReplicatedClone(const std::string& name, const glm::vec3& position, const glm::quat& rotation);
  /// Loads a model a network peer named (relative to the level folder; absolute paths and ".."
  /// are refused with a warning) at an engine position and rotation, without navigation agents
  /// or scripts. `parts` (may be null) receives its top-level entities. Null on failure.
  Entity SpawnReplicatedModel(const std::string& path, const glm::vec3& position, const glm::quat& rotation,
                              std::vector<Entity>* parts);
  /// Imports a streamed cell under a new root entity `name` and gives it bodies and running
  /// scripts; null (and no root) when the cell holds no entity.
  Entity AttachStreamedCell(PreparedGltf& prepared, const std::string& name);

  /// True from StartLevel to EndLevel (a Lua state exists).
  bool Running() const;

  struct Impl;
  /// The state behind this object; the Lua bindings and tests of script/ work on it directly.
  Impl& ImplForTests() { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace qv
