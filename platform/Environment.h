#pragma once
// The process's environment and its own executable, as the operating system reports them.
#include <filesystem>
#include <optional>
#include <string>

namespace qv::platform {

/// Absolute path of the running executable (UTF-8). Empty when the system cannot say.
std::filesystem::path ExecutablePath();

/// The path the program was started by, made absolute, with symbolic links left as they are (a
/// link put into PATH stays the link): `argv0` itself when it holds a "/", else the first
/// executable file of that name in a folder of PATH. Empty when `argv0` is null or empty or
/// PATH has no such file.
std::filesystem::path InvokedPath(const char* argv0);

/// Value of an environment variable, or nothing when it is unset.
std::optional<std::string> GetEnv(const char* name);

/// Sets a variable in this process's own environment (children inherit it).
void SetEnv(const char* name, const std::string& value);

/// Removes a variable from this process's environment.
void UnsetEnv(const char* name);

/// True when a display server is reachable for windows and dialogs.
bool HasDisplay();

/// True when an OpenXR runtime is registered: XR_RUNTIME_JSON is set, or
/// "openxr/1/active_runtime.json" exists under $XDG_CONFIG_HOME (default ~/.config), one of the
/// folders of $XDG_CONFIG_DIRS (default /etc/xdg) or /etc.
bool VrRuntimeOffered();

}  // namespace qv::platform
