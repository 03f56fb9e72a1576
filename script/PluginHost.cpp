/*
 * Implements the host function table over one process-wide HostState. PluginManager points
 * `loading` at a record around qv_plugin_load and `callback` around update and event callbacks,
 * and the functions here read those pointers to tell which plugin is calling. Registrations are
 * appended to the loading record's vectors, which the manager walks later, while run_lua goes
 * through the active manager's hook.
 */
#include "script/PluginHost.h"

#include "app/core/Log.h"
#include "script/PluginManager.h"

namespace qv::plugin_host {

HostState& State() {
  static HostState state;
  return state;
}

const PluginApi& Table() {
  static const PluginApi table = {QV_PLUGIN_API_VERSION, 0,      &Log, &RegisterFunction, &AddUpdateCallback,
                                  &AddEventCallback,     &RunLua};
  return table;
}

void Log(const char* message) noexcept {
  try {
    const HostState& state = State();
    const Plugin* current = state.loading ? state.loading : state.callback;
    qv::Log(kLogInfo, "plugin %s: %s", current ? current->id.c_str() : "?", message ? message : "");
  } catch (...) {
  }
}

void RegisterFunction(const char* name, QvNativeFunction fn, void* user) noexcept {
  try {
    Plugin* plugin = State().loading;
    if (!plugin || !name || !fn) return;
    plugin->functions.push_back({name, fn, user});
  } catch (...) {
  }
}

void AddUpdateCallback(QvUpdateCallback fn, void* user) noexcept {
  try {
    Plugin* plugin = State().loading;
    if (!plugin || !fn) return;
    plugin->updateCallbacks.push_back({fn, user});
  } catch (...) {
  }
}

void AddEventCallback(QvEventCallback fn, void* user) noexcept {
  try {
    Plugin* plugin = State().loading;
    if (!plugin || !fn) return;
    plugin->eventCallbacks.push_back({fn, user});
  } catch (...) {
  }
}

const char* RunLua(const char* code) noexcept {
  try {
    HostState& state = State();
    if (!state.activeManager || !state.activeManager->HasRunLuaHook() || !code) return nullptr;
    // The Lua code may reach a native function that calls run_lua again, so the shared buffer is
    // replaced only after the hook has returned; if the hook throws, the earlier text stays valid.
    std::string result = state.activeManager->RunLua(code);
    state.runLuaResult = std::move(result);
    return state.runLuaResult.c_str();
  } catch (...) {
    return nullptr;
  }
}

}  // namespace qv::plugin_host
