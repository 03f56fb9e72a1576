#pragma once
// The engine's side of the native plugin interface: the functions behind PluginApi and the
// process-wide state they read. Plain globals, main thread only: a library calls back into the
// engine through bare C function pointers, so there is no object to hang the state on.
#include <string>

#include "script/PluginApi.h"

namespace qv {

class PluginManager;
struct Plugin;

namespace plugin_host {

struct HostState {
  /// The manager the host functions serve: set by PluginManager::LoadAll, cleared by the
  /// destructor of that manager.
  PluginManager* activeManager = nullptr;
  /// Set only while the plugin's qv_plugin_load runs; registrations go to it.
  Plugin* loading = nullptr;
  /// Set while the manager calls this plugin's update or event callbacks.
  Plugin* callback = nullptr;
  /// run_lua's one result buffer, shared by every plugin.
  std::string runLuaResult;
};

HostState& State();

/// Sets one of the state's plugin pointers for a scope and restores what it held before, so
/// nested calls (run_lua inside a callback reaching a native function) keep it right.
class CurrentPlugin {
 public:
  CurrentPlugin(Plugin* HostState::*field, Plugin* plugin) : field_(field), previous_(State().*field) {
    State().*field_ = plugin;
  }
  ~CurrentPlugin() { State().*field_ = previous_; }
  CurrentPlugin(const CurrentPlugin&) = delete;
  CurrentPlugin& operator=(const CurrentPlugin&) = delete;

 private:
  Plugin* HostState::*field_;
  Plugin* previous_;
};

/// The table handed to every qv_plugin_load; constant for the whole process.
const PluginApi& Table();

// The functions of the table, in table order. None throws: each catches everything, since an
// exception must never unwind into a plugin's C frames.

/// Info line "plugin <id>: <message>": the id of the plugin being loaded, else of the one whose
/// callback runs, else "?". The message is never read as a format.
void Log(const char* message) noexcept;
void RegisterFunction(const char* name, QvNativeFunction fn, void* user) noexcept;
void AddUpdateCallback(QvUpdateCallback fn, void* user) noexcept;
void AddEventCallback(QvEventCallback fn, void* user) noexcept;
const char* RunLua(const char* code) noexcept;

}  // namespace plugin_host
}  // namespace qv
