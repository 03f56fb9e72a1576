#pragma once
// Plugin folders for tests: plugin.json, scripts and a copy of one of the test libraries built
// beside the tests (each test gets its own copy, so no two tests share a loaded library).
#include <filesystem>
#include <string>

#include "tests/support/TempDir.h"

namespace qv::test {

/// A test plugin library built by CMake ("tools_plugin", "replies_plugin", ...).
inline std::filesystem::path TestPluginLibrary(const std::string& name) {
  return std::filesystem::path(QV_TEST_PLUGIN_DIR) / (name + ".so");
}

/// Writes `folder`/plugin.json (under `dir`) and, with a library name, copies that library in as
/// "native.so". Returns the folder.
inline std::filesystem::path WritePlugin(const TempDir& dir, const std::string& folder, const std::string& json,
                                         const std::string& library = {}) {
  const auto path = dir.Write(folder + "/plugin.json", json).parent_path();
  if (!library.empty()) {
    std::filesystem::copy_file(TestPluginLibrary(library), path / "native.so",
                               std::filesystem::copy_options::overwrite_existing);
  }
  return path;
}

/// A plugin.json naming the copied library.
inline std::string NativeJson(const std::string& extra = {}) {
  return "{\"version\": \"1.0\", \"native\": \"native.so\"" + (extra.empty() ? "" : ", " + extra) + "}";
}

}  // namespace qv::test
