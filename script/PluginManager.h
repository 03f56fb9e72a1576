#pragma once
// The plugins of a run: folders with a `plugin.json`, optional Lua scripts that run in every
// level, Lua modules for `require`, and an optional native library with functions for Lua and
// callbacks from the engine. Loaded once at start-up and kept for the whole run; the libraries
// are unloaded when the manager is destroyed. Main thread only.
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/SharedLibrary.h"
#include "script/PluginApi.h"

namespace qv {

/// One loaded plugin. The manager owns the records and never moves them, so the host's
/// process-wide pointers to them stay valid.
struct Plugin {
  struct Script {
    std::string name;  // the id, "/" and the path as written in plugin.json
    std::string source;
  };
  struct Function {
    std::string name;
    QvNativeFunction fn = nullptr;
    void* user = nullptr;
  };
  template <class Fn>
  struct Callback {
    Fn fn = nullptr;
    void* user = nullptr;
  };

  /// The folder's name; unique among the loaded plugins.
  std::string id;
  std::string name;  // "name" of plugin.json, else the id
  std::string version;
  std::string description;
  /// The folder as it was found.
  std::filesystem::path folder;
  std::vector<Script> scripts;
  /// Filled by the library's qv_plugin_load only.
  std::vector<Function> functions;
  std::vector<Callback<QvUpdateCallback>> updateCallbacks;
  std::vector<Callback<QvEventCallback>> eventCallbacks;
  /// Open while the native part is in use.
  platform::SharedLibrary library;

  bool Native() const { return library.IsOpen(); }
};

class PluginManager {
 public:
  /// Runs Lua text in the running level and gives its result as JSON text; set by the script
  /// system while a level's scripts run.
  using RunLuaHook = std::function<std::string(const char* code)>;

  PluginManager() = default;
  /// Unloads the native libraries in load order: each one's qv_plugin_unload when it exports
  /// one, then the library.
  ~PluginManager();
  PluginManager(const PluginManager&) = delete;
  PluginManager& operator=(const PluginManager&) = delete;

  /// Makes this the manager the host functions serve, then loads each folder in order: a
  /// folder holding `plugin.json` is one plugin (its sub-folders are not looked at); any other
  /// folder's direct sub-folders with a `plugin.json` are loaded in the byte order of their
  /// names. A missing folder is passed over silently; one that cannot be listed with a warning.
  void LoadAll(const std::vector<std::string>& folders);

  /// Loads one plugin folder. Skipped silently when a plugin of the same id is loaded already;
  /// not loaded (a warning) when plugin.json is not a JSON object. Otherwise the plugin is kept,
  /// whatever becomes of its scripts or its library (each failure is a warning).
  void LoadPlugin(const std::filesystem::path& folder);

  /// Each plugin's update callbacks, in load and registration order. `dt`: the scaled frame
  /// time in seconds.
  void Update(float dt);

  /// Each plugin's event callbacks with `text` (the level name at a level start).
  void BroadcastEvent(const std::string& text);

  /// The file a `require` of `name` loads from the plugins: for each plugin in load order its
  /// "lua" sub-folder, then its folder; the first path where anything exists, else empty.
  /// `name` must already be checked to be a relative name without "..".
  std::filesystem::path FindModule(const std::string& name) const;

  /// In load order.
  const std::vector<std::unique_ptr<Plugin>>& Plugins() const { return plugins_; }

  void SetRunLuaHook(RunLuaHook hook) { runLua_ = std::move(hook); }
  bool HasRunLuaHook() const { return static_cast<bool>(runLua_); }
  /// The hook's result; only while HasRunLuaHook().
  std::string RunLua(const char* code) { return runLua_(code); }

 private:
  /// Loads the plugin's native library into the record (already in the list) and lets it
  /// register; refusals and failures leave the record without it.
  void LoadNative(Plugin& plugin, const std::string& native);

  std::vector<std::unique_ptr<Plugin>> plugins_;
  RunLuaHook runLua_;
};

}  // namespace qv
