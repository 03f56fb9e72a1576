/* Registers two functions and callbacks, then refuses itself: none of it may be used, and its
 * unload must never be called. */
#include "script/PluginApi.h"

static const PluginApi* api;

static const char* Never(const char* args, void* user) {
  (void)args;
  (void)user;
  return "\"never\"";
}
static void NeverUpdate(float dt, void* user) {
  (void)dt;
  (void)user;
  api->log("refused plugin updated");
}

QV_PLUGIN_EXPORT int32_t qv_plugin_load(const PluginApi* host) {
  api = host;
  host->register_function("one", Never, 0);
  host->register_function("two", Never, 0);
  host->add_update_callback(NeverUpdate, 0);
  return 1;
}

QV_PLUGIN_EXPORT void qv_plugin_unload(void) { api->log("refused plugin unloaded"); }
