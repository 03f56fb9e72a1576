/* The example plugin "tools": one function for Lua, a Lua call from its event callback, and a
 * record of the host table exactly as the bytes arrive, for the tests to compare. Plain C. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "script/PluginApi.h"

static const PluginApi* api;
static char tag[64];

/* The table's 48 bytes read as six 8-byte words, at offsets 0, 8, ..., 40. */
QV_PLUGIN_EXPORT uint64_t qv_test_seen_api[6];

/* Logs its arguments (from inside a call by Lua no plugin is current) and hands them back. */
static const char* Greet(const char* args, void* user) {
  (void)user;
  api->log(args);
  return args;
}

static void OnEvent(const char* level, void* user) {
  (void)user;
  char line[256];
  snprintf(line, sizeof line, "level %s", level);
  api->log(line);
  const char* sum = api->run_lua("return 1 + 1");
  api->log(sum ? sum : "(run_lua gave null)");
}

QV_PLUGIN_EXPORT int32_t qv_plugin_load(const PluginApi* host) {
  if (host->version != QV_PLUGIN_API_VERSION) return 1;
  memcpy(qv_test_seen_api, host, sizeof qv_test_seen_api);
  api = host;
  const char* given = getenv("QV_TEST_PLUGIN_TAG");
  snprintf(tag, sizeof tag, "%s", given ? given : "tools");
  api->log(api->run_lua("return 1") ? "run_lua at load: text" : "run_lua at load: null");
  api->register_function("greet", Greet, NULL);
  api->add_event_callback(OnEvent, NULL);
  return 0;
}

QV_PLUGIN_EXPORT void qv_plugin_unload(void) {
  char line[128];
  snprintf(line, sizeof line, "unload %s", tag);
  api->log(line);
}
