/* A library that is no plugin: it exports something, but not qv_plugin_load. */
#include "script/PluginApi.h"

QV_PLUGIN_EXPORT int32_t qv_plugin_loader(const PluginApi* host) {
  (void)host;
  return 0;
}
