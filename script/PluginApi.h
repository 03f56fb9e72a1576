/* The interface between the engine and a plugin's native library. Plain C, so a plugin builds
 * against this header alone in C or C++; every layout and signature here is fixed: libraries
 * built against it must keep working.
 *
 * A library exports `qv_plugin_load` (required) and `qv_plugin_unload` (optional) under these
 * exact, undecorated names. `qv_plugin_load` receives the engine's host function table once at
 * start-up; it checks `api->version == QV_PLUGIN_API_VERSION` before calling anything, registers
 * its functions and callbacks, and returns 0 to be used (anything else refuses the library and
 * drops what it registered). `qv_plugin_unload` is called once when the game ends, only for a
 * library whose `qv_plugin_load` returned 0.
 *
 * Texts are NUL-terminated UTF-8. Host functions may be called only on the thread that called
 * into the plugin, while the engine is inside such a call. */
#ifndef QUORVANE_PLUGIN_API_H
#define QUORVANE_PLUGIN_API_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define QV_PLUGIN_API_VERSION 1

#if defined(_WIN32)
#define QV_PLUGIN_EXPORT __declspec(dllexport)
#else
#define QV_PLUGIN_EXPORT __attribute__((visibility("default")))
#endif

/* A function scripts call as <plugin id>.<name>(...): `args` is a compact JSON array of the Lua
 * arguments, valid during the call. The reply is JSON (it becomes the Lua value), other text
 * (it becomes a Lua string) or null (nil). The plugin keeps ownership of the reply; the engine
 * copies it before the next call. */
typedef const char* (*QvNativeFunction)(const char* args, void* user);
/* Every frame that is not paused, after the scripts' update; `dt` is the scaled frame time in
 * seconds. */
typedef void (*QvUpdateCallback)(float dt, void* user);
/* At every level start, after the level's scripts started; `text` is the level name, valid
 * during the call. */
typedef void (*QvEventCallback)(const char* text, void* user);

/* The host function table: 48 bytes, constant for the whole process; a library may keep the
 * pointer it was given. `user` pointers are stored and passed back, never read. */
typedef struct PluginApi {
  int32_t version;   /* QV_PLUGIN_API_VERSION */
  uint32_t reserved; /* zero */
  /* An info line "plugin <id>: <message>" in the game's log; null logs an empty message. */
  void (*log)(const char* message);
  /* Only inside qv_plugin_load; ignored otherwise and for a null name or function. A name
   * registered twice: the later one wins in Lua. */
  void (*register_function)(const char* name, QvNativeFunction fn, void* user);
  /* Only inside qv_plugin_load; ignored otherwise and for a null function. */
  void (*add_update_callback)(QvUpdateCallback fn, void* user);
  void (*add_event_callback)(QvEventCallback fn, void* user);
  /* Runs Lua text in the running level and returns its first result as compact JSON ("null"
   * after an error, which the game's log shows). Null while no level's scripts run (as during
   * qv_plugin_load) and for null code. The text stays valid until the next run_lua call that
   * returns text, from any plugin; never free it. */
  const char* (*run_lua)(const char* code);
} PluginApi;

typedef int32_t (*QvPluginLoad)(const PluginApi* api);
typedef void (*QvPluginUnload)(void);

#ifdef __cplusplus
} /* extern "C" */
#define QV_PLUGIN_STATIC_ASSERT(condition, message) static_assert(condition, message)
#else
#define QV_PLUGIN_STATIC_ASSERT(condition, message) _Static_assert(condition, message)
#endif

QV_PLUGIN_STATIC_ASSERT(sizeof(PluginApi) == 48, "PluginApi is 48 bytes");
QV_PLUGIN_STATIC_ASSERT(offsetof(PluginApi, version) == 0, "version at 0");
QV_PLUGIN_STATIC_ASSERT(offsetof(PluginApi, log) == 8, "log at 8");
QV_PLUGIN_STATIC_ASSERT(offsetof(PluginApi, register_function) == 16, "register_function at 16");
QV_PLUGIN_STATIC_ASSERT(offsetof(PluginApi, add_update_callback) == 24, "add_update_callback at 24");
QV_PLUGIN_STATIC_ASSERT(offsetof(PluginApi, add_event_callback) == 32, "add_event_callback at 32");
QV_PLUGIN_STATIC_ASSERT(offsetof(PluginApi, run_lua) == 40, "run_lua at 40");

#endif /* QUORVANE_PLUGIN_API_H */
