/*
 * Finds plugin folders, reads each plugin.json into a Plugin record and drives the native
 * libraries through start-up, frames, events and unloading. LoadAll picks the folders, LoadPlugin
 * builds a record and appends it to the list, and LoadNative then opens the library and lets it
 * register into that record. Update and BroadcastEvent walk the same list in load order, marking
 * the current plugin in the shared host state so that log lines carry its id.
 */
#include "script/PluginManager.h"

#include <algorithm>
#include <system_error>

#include "app/core/Json.h"
#include "app/core/Log.h"
#include "platform/Files.h"
#include "script/PluginHost.h"

namespace qv {
namespace {

namespace fs = std::filesystem;

constexpr const char* kDescriptionFile = "plugin.json";

/// The folder's own name. "tools/" ends in an empty component and "." names no folder, so the
/// last real component of the absolute, normalised path is taken.
std::string PluginId(const fs::path& folder) {
  fs::path name = folder.filename();
  if (name.empty() || name == "." || name == "..") {
    std::error_code ec;
    fs::path normal = fs::absolute(folder, ec).lexically_normal();
    // A trailing separator survives normalisation as an empty last component: "/game/tools/" has
    // no filename, its parent path is "/game/tools", and the id becomes "tools".
    if (!normal.has_filename()) normal = normal.parent_path();
    name = normal.filename();
  }
  return name.string();
}

/// Scripts named in plugin.json that could not be read, in one warning however many there are
/// (a plugin.json may name thousands): the first few by name, then how many more.
void ReportUnreadScripts(const std::string& id, const std::vector<std::string>& unread) {
  constexpr std::size_t kNamed = 3;
  if (unread.empty()) return;
  if (unread.size() == 1) {
    Log(kLogWarn, "Plugin %s: can't read %s", id.c_str(), unread[0].c_str());
    return;
  }
  std::string names;
  for (std::size_t i = 0; i < std::min(kNamed, unread.size()); ++i) names += (i > 0 ? ", " : "") + unread[i];
  // A NUL would end the line early, and the log is read on a terminal.
  for (char& c : names) {
    if (static_cast<unsigned char>(c) < 0x20) c = '?';
  }
  // With five unread scripts the line reads "can't read 5 scripts: a, b, c and 2 more"; with two
  // or three, the names stand alone.
  if (unread.size() > kNamed) names += " and " + std::to_string(unread.size() - kNamed) + " more";
  Log(kLogWarn, "Plugin %s: can't read %zu scripts: %s", id.c_str(), unread.size(), names.c_str());
}

bool Exists(const fs::path& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

/// A path written in plugin.json, relative to the plugin folder unless absolute.
fs::path InFolder(const fs::path& folder, const std::string& path) {
  const fs::path given(path);
  return given.is_absolute() ? given : folder / given;
}

}  // namespace

// A library that was refused has been closed already, so Native() is false and its unload function
// is not called. The host state and the hook are cleared only after the loop, because a library
// may still call host functions from qv_plugin_unload. Another manager may have taken over as the
// active one through its own LoadAll, hence the comparison before clearing.
PluginManager::~PluginManager() {
  for (const auto& plugin : plugins_) {
    if (!plugin->Native()) continue;
    if (auto unload = reinterpret_cast<QvPluginUnload>(plugin->library.Symbol("qv_plugin_unload"))) unload();
    plugin->library.Close();
  }
  plugin_host::HostState& host = plugin_host::State();
  if (host.activeManager == this) host.activeManager = nullptr;
  plugins_.clear();
  runLua_ = nullptr;
}

void PluginManager::LoadAll(const std::vector<std::string>& folders) {
  // Set before the first library is opened, so host calls made while loading already find this
  // manager.
  plugin_host::State().activeManager = this;
  for (const std::string& text : folders) {
    const fs::path folder(text);
    if (Exists(folder / kDescriptionFile)) {
      LoadPlugin(folder);
      continue;
    }
    std::error_code ec;
    if (!fs::is_directory(folder, ec)) continue;
    std::vector<fs::path> found;
    fs::directory_iterator it(folder, ec);
    // The error-code forms keep a failing listing from throwing. An error part-way ends the loop
    // and is seen by the check below, which then drops the plugins found so far rather than
    // loading a partial set.
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
      std::error_code entryError;
      if (it->is_directory(entryError) && Exists(it->path() / kDescriptionFile)) found.push_back(it->path());
    }
    if (ec) {
      Log(kLogWarn, "Plugins: can't list the folder %s (%s); its plugins are not loaded", text.c_str(),
          ec.message().c_str());
      continue;
    }
    // Byte order of the names, so the load order is the same on every machine.
    std::sort(found.begin(), found.end(),
              [](const fs::path& a, const fs::path& b) { return a.filename().native() < b.filename().native(); });
    for (const fs::path& plugin : found) LoadPlugin(plugin);
  }
}

void PluginManager::LoadPlugin(const fs::path& folder) {
  const std::string id = PluginId(folder);
  for (const auto& loaded : plugins_) {
    if (loaded->id == id) return;
  }

  std::string bytes;
  nlohmann::json description;
  // A failed read leaves `description` null, which is no object, so a file that can't be read ends
  // in the same warning as one with the wrong content.
  if (platform::ReadWholeFile(folder / kDescriptionFile, bytes)) {
    description = json::Parse(bytes, json::kMaxFileJsonDepth);
  }
  if (!description.is_object()) {
    Log(kLogWarn, "Plugin %s: plugin.json isn't valid JSON", id.c_str());
    return;
  }

  auto plugin = std::make_unique<Plugin>();
  plugin->id = id;
  plugin->folder = folder;
  // A member of another kind counts as absent.
  plugin->name = json::ReadString(description, "name", id);
  plugin->version = json::ReadString(description, "version", "");
  plugin->description = json::ReadString(description, "description", "");
  if (const nlohmann::json* scripts = json::Member(description, "scripts"); scripts && scripts->is_array()) {
    std::vector<std::string> unread;
    for (const nlohmann::json& entry : *scripts) {
      // Entries that are not strings are passed over without a warning, and they don't count as
      // unread.
      if (!entry.is_string()) continue;
      const std::string path = entry.get<std::string>();
      std::string source;
      // A NUL inside the name would make the system open a shorter one.
      const bool read = path.find('\0') == std::string::npos && platform::ReadWholeFile(InFolder(folder, path), source);
      // An empty file is reported like an unreadable one, so no record holds a script without
      // source.
      if (!read || source.empty()) {
        unread.push_back(path);
        continue;
      }
      // Script "init.lua" of plugin "tools" is named "tools/init.lua".
      plugin->scripts.push_back({id + "/" + path, std::move(source)});
    }
    ReportUnreadScripts(id, unread);
  }
  const std::string native = json::ReadString(description, "native", "");

  // From here on the plugin is loaded, whatever becomes of its library.
  plugins_.push_back(std::move(plugin));
  Plugin& record = *plugins_.back();
  if (!native.empty()) LoadNative(record, native);
  Log(kLogInfo, "Plugin %s %s: %zu scripts, %zu native functions", record.id.c_str(), record.version.c_str(),
      record.scripts.size(), record.functions.size());
}

void PluginManager::LoadNative(Plugin& plugin, const std::string& native) {
  std::error_code ec;
  fs::path path = fs::absolute(InFolder(plugin.folder, native), ec);
  if (ec) path = InFolder(plugin.folder, native);
  const std::string shown = path.string();

  std::string error;
  if (!plugin.library.Open(path, &error)) {
    Log(kLogWarn, "Plugin %s: %s %s", plugin.id.c_str(), shown.c_str(), "could not be loaded");
    Log(kLogInfo, "Plugin %s: %s", plugin.id.c_str(), error.c_str());
    return;
  }
  auto load = reinterpret_cast<QvPluginLoad>(plugin.library.Symbol("qv_plugin_load"));
  if (!load) {
    plugin.library.Close();
    Log(kLogWarn, "Plugin %s: %s %s", plugin.id.c_str(), shown.c_str(), "has no qv_plugin_load");
    return;
  }
  int32_t result;
  {
    // The scope ends as soon as qv_plugin_load returns, and from then on the register and add
    // functions find no loading plugin and ignore calls.
    plugin_host::CurrentPlugin loading(&plugin_host::HostState::loading, &plugin);
    result = load(&plugin_host::Table());
  }
  if (result != 0) {
    Log(kLogWarn, "Plugin %s: qv_plugin_load returned %d; not used", plugin.id.c_str(), static_cast<int>(result));
    // The registered entries point to code inside the library, so they must be gone before it is
    // closed; otherwise Update, BroadcastEvent or a Lua call could jump into unmapped memory. The
    // record itself stays, with its scripts and Lua modules still usable.
    plugin.functions.clear();
    plugin.updateCallbacks.clear();
    plugin.eventCallbacks.clear();
    plugin.library.Close();
  }
}

void PluginManager::Update(float dt) {
  for (const auto& plugin : plugins_) {
    // Plugins without a native part have empty callback lists and pass through here without
    // effect.
    plugin_host::CurrentPlugin current(&plugin_host::HostState::callback, plugin.get());
    for (const auto& callback : plugin->updateCallbacks) callback.fn(dt, callback.user);
  }
}

void PluginManager::BroadcastEvent(const std::string& text) {
  for (const auto& plugin : plugins_) {
    plugin_host::CurrentPlugin current(&plugin_host::HostState::callback, plugin.get());
    // The callbacks borrow the characters of `text`; a plugin that needs the name later must copy
    // it.
    for (const auto& callback : plugin->eventCallbacks) callback.fn(text.c_str(), callback.user);
  }
}

fs::path PluginManager::FindModule(const std::string& name) const {
  const std::string file = name + ".lua";
  for (const auto& plugin : plugins_) {
    // For "util" this tries lua/util.lua and then util.lua in one plugin before moving to the
    // next, so a plugin loaded earlier hides a module of the same name in a later one.
    for (fs::path candidate : {plugin->folder / "lua" / file, plugin->folder / file}) {
      if (Exists(candidate)) return candidate;
    }
  }
  return {};
}

}  // namespace qv
