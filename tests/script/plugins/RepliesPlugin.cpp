// A plugin in C++ that answers Lua with every kind of reply, runs Lua for it, and tries the
// registrations that must be ignored.
#include <string>

#include "script/PluginApi.h"

namespace {

const PluginApi* api = nullptr;
std::string deep;
int updates = 0;

const char* Reply(const char*, void* user) { return static_cast<const char*>(user); }

// ["<code>"] -> run_lua(<code>); the code must hold no quote or backslash.
const char* Run(const char* args, void*) {
  const std::string text = args;
  if (text.size() < 4) return nullptr;
  return api->run_lua(text.substr(2, text.size() - 4).c_str());
}

const char* LogArguments(const char* args, void*) {
  api->log(args);
  return nullptr;
}

void OnUpdate(float, void*) {
  // Too late: registrations count only inside qv_plugin_load.
  if (updates++ == 0) {
    api->register_function("late", Reply, nullptr);
    api->add_update_callback(OnUpdate, nullptr);
    api->add_event_callback(nullptr, nullptr);
  }
}

}  // namespace

extern "C" QV_PLUGIN_EXPORT int32_t qv_plugin_load(const PluginApi* host) {
  if (host->version != QV_PLUGIN_API_VERSION) return 1;
  api = host;
  deep = std::string(100000, '[') + std::string(100000, ']');
  api->register_function("object", Reply, const_cast<char*>("{\"ok\":true}"));
  api->register_function("text", Reply, const_cast<char*>("hello"));
  api->register_function("integer", Reply, const_cast<char*>("42"));
  api->register_function("null", Reply, nullptr);
  api->register_function("broken", Reply, const_cast<char*>("{\"a\":"));
  api->register_function("deep", Reply, deep.data());
  api->register_function("run", Run, nullptr);
  api->register_function("log", LogArguments, nullptr);
  // Ignored: no name, no function.
  api->register_function(nullptr, Reply, nullptr);
  api->register_function("nothing", nullptr, nullptr);
  api->add_update_callback(nullptr, nullptr);
  api->add_update_callback(OnUpdate, nullptr);
  return 0;
}
