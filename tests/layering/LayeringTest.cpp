// The direction of dependencies, read from the sources: every include of a project header, in
// quotes or angle brackets, must name its own folder or one in a lower layer (the README's Layout
// lists the same order); each folder's library links exactly the libraries of the folders it
// includes (read from the folders' CMakeLists.txt); and nothing under render/frame/ and
// render/core/, the CPU side that both renderers and physics link, may reach an OpenGL or Vulkan
// header, directly or through the headers it includes.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "platform/Files.h"

namespace qv {
namespace {

namespace fs = std::filesystem;

/// Bottom layer first. A folder may include its own headers and those of lower layers, never
/// those of a folder in its own layer or above. A sub-folder listed here is a folder of its own;
/// one that is not (render/passes) belongs to its parent.
const std::vector<std::vector<std::string>> kLayers = {
    {"platform"},
    {"app/core", "fonts", "shaders"},
    {"scene", "scene/gltf"},
    {"render/frame"},
    {"render/core"},
    {"render", "vk"},  // side by side: neither renderer may include the other's headers
    {"sim", "audio"},
    {"script"},
    {"net", "update"},
    {"xr", "bench", "launcher", "scene/import"},
    {"app"},
};

/// Folders outside the runtime: they may include anything, and nothing above may include them.
const std::set<std::string> kOutside = {"tests", "perf"};

const fs::path kRoot = QV_TEST_SOURCE_DIR;

std::optional<int> LayerOf(const std::string& folder) {
  for (std::size_t i = 0; i < kLayers.size(); ++i)
    if (std::find(kLayers[i].begin(), kLayers[i].end(), folder) != kLayers[i].end()) return static_cast<int>(i);
  return std::nullopt;
}

/// The listed folder a path relative to the root belongs to: its longest listed prefix; its
/// first component when none is listed.
std::string FolderOf(const std::string& path) {
  std::string best;
  for (const auto& layer : kLayers)
    for (const auto& folder : layer)
      if (path.compare(0, folder.size() + 1, folder + "/") == 0 && folder.size() > best.size()) best = folder;
  return best.empty() ? path.substr(0, path.find('/')) : best;
}

struct Include {
  int line = 0;
  std::string text;  // what stands between the quotes or angle brackets
  bool quoted = false;
};

/// The project folder an include names, or "" for a third-party or system header. A quoted one
/// names our folder when that folder exists; one in angle brackets only when the file itself
/// exists here, so <net/if.h> stays the system's though net/ is ours.
std::string ProjectFolderOf(const Include& include) {
  if (include.text.find('/') == std::string::npos) return {};
  const std::string folder = FolderOf(include.text);
  if (kOutside.count(folder)) return folder;
  const bool ours = include.quoted ? fs::exists(kRoot / folder) : fs::exists(kRoot / include.text);
  return ours ? folder : std::string{};
}

std::vector<Include> IncludesOf(const fs::path& file) {
  std::string bytes;
  EXPECT_TRUE(platform::ReadWholeFile(file, bytes)) << file;
  static const std::regex kInclude(R"(^\s*#\s*include\s*([<"])([^>"]+)[>"])");
  std::vector<Include> result;
  int line = 0;
  std::size_t start = 0;
  while (start < bytes.size()) {
    std::size_t end = bytes.find('\n', start);
    if (end == std::string::npos) end = bytes.size();
    ++line;
    std::smatch m;
    const std::string text = bytes.substr(start, end - start);
    if (std::regex_search(text, m, kInclude)) result.push_back({line, m[2].str(), m[1].str() == "\""});
    start = end + 1;
  }
  return result;
}

bool IsSource(const fs::path& path) {
  const auto ext = path.extension();
  return ext == ".h" || ext == ".hpp" || ext == ".cpp" || ext == ".c";
}

/// Every source file under the root's runtime folders, relative to the root, in a fixed order.
std::vector<std::string> RuntimeSources() {
  std::vector<std::string> files;
  for (const auto& entry : fs::directory_iterator(kRoot)) {
    const std::string top = entry.path().filename().string();
    if (!entry.is_directory() || top.starts_with(".") || top.starts_with("build") || kOutside.count(top)) continue;
    for (const auto& f : fs::recursive_directory_iterator(entry.path()))
      if (f.is_regular_file() && IsSource(f.path())) files.push_back(fs::relative(f.path(), kRoot).generic_string());
  }
  std::sort(files.begin(), files.end());
  return files;
}

TEST(Layering, EveryIncludeGoesToTheSameFolderOrALowerLayer) {
  const auto files = RuntimeSources();
  ASSERT_FALSE(files.empty());
  std::vector<std::string> faults;
  for (const auto& file : files) {
    const std::string from = FolderOf(file);
    const auto fromLayer = LayerOf(from);
    if (!fromLayer) {
      faults.push_back(file + ": folder " + from + "/ has no layer; add it to the README's Layout and this test");
      continue;
    }
    for (const auto& include : IncludesOf(kRoot / file)) {
      const std::string to = ProjectFolderOf(include);
      if (to.empty() || to == from) continue;  // a third-party header, or its own
      const auto toLayer = LayerOf(to);
      if (toLayer && *toLayer < *fromLayer && !kOutside.count(to)) continue;
      faults.push_back(file + ":" + std::to_string(include.line) + ": " + from + "/ includes \"" + include.text +
                       "\" of " + to + "/, which is not in a lower layer");
    }
  }
  for (const auto& fault : faults) ADD_FAILURE() << fault;
}

TEST(Layering, FolderOfTellsSubFoldersApart) {
  struct Case {
    const char* path;
    const char* folder;
  };
  const Case cases[] = {
      {"scene/Scene.h", "scene"},
      {"scene/gltf/Gltf.h", "scene/gltf"},
      {"scene/import/TestLevel.h", "scene/import"},
      {"app/core/Log.h", "app/core"},
      {"app/Application.h", "app"},
      {"render/frame/FrameView.h", "render/frame"},
      {"render/passes/OpaquePass.h", "render"},
      {"tests/support/TempDir.h", "tests"},
  };
  for (const auto& c : cases) EXPECT_EQ(FolderOf(c.path), c.folder) << c.path;
}

/// True when the header names a graphics API: OpenGL (the system's or the loader's headers, our
/// own function table) or Vulkan (the SDK's headers, the loader, our Vulkan folder).
bool IsGraphicsApiHeader(const Include& include) {
  static const std::regex kApi(
      R"(^(GL/|GLES\d*/|glad/|epoxy/|GLFW/|render/Gl\.h$|render/GlFunctionList\.h$|vulkan/|volk\.h$|vk/))");
  return std::regex_search(include.text, kApi);
}

TEST(Layering, TheSharedRenderCoresReachNoGraphicsApiHeader) {
  // Follows our own includes from every render/frame and render/core source, so a GL header
  // reached through a shared render header counts too. `via` keeps the first chain found, for
  // the message.
  std::map<std::string, std::string> via;
  std::vector<std::string> pending;
  for (const char* folder : {"render/frame", "render/core"}) {
    ASSERT_TRUE(fs::exists(kRoot / folder)) << folder;
    for (const auto& f : fs::recursive_directory_iterator(kRoot / folder))
      if (f.is_regular_file() && IsSource(f.path())) {
        const std::string name = fs::relative(f.path(), kRoot).generic_string();
        via[name] = name;
        pending.push_back(name);
      }
  }
  std::vector<std::string> faults;
  while (!pending.empty()) {
    const std::string file = pending.back();
    pending.pop_back();
    for (const auto& include : IncludesOf(kRoot / file)) {
      if (IsGraphicsApiHeader(include)) {
        faults.push_back(via[file] + " includes " + include.text);
        continue;
      }
      if (via.count(include.text) || !fs::exists(kRoot / include.text)) continue;
      via[include.text] = via[file] + " -> " + include.text;
      pending.push_back(include.text);
    }
  }
  for (const auto& fault : faults) ADD_FAILURE() << fault;
}

/// The folders that build a library of their own (a CMakeLists.txt), by library name: qv_ and the
/// folder with "/" as "_" (app/core gives qv_app_core).
std::map<std::string, std::string> LibraryFolders() {
  std::map<std::string, std::string> result;
  for (const auto& layer : kLayers)
    for (const auto& folder : layer)
      if (fs::exists(kRoot / folder / "CMakeLists.txt")) {
        std::string name = "qv_" + folder;
        std::replace(name.begin(), name.end(), '/', '_');
        result[name] = folder;
      }
  return result;
}

/// The library a source folder belongs to: itself or the nearest enclosing folder with a
/// CMakeLists.txt (scene/gltf builds into scene's).
std::string LibraryFolderOf(std::string folder) {
  while (!fs::exists(kRoot / folder / "CMakeLists.txt")) {
    const auto slash = folder.rfind('/');
    if (slash == std::string::npos) return {};
    folder.resize(slash);
  }
  return folder;
}

/// The qv_ libraries a CMakeLists.txt text links its own library to: the DEPS of its
/// qv_add_library call and the arguments of target_link_libraries calls on its library. Words
/// are read between the call's parentheses, "#" comments left out.
std::set<std::string> LinkedLibraries(const std::string& cmake, const std::string& self) {
  std::string text;
  for (std::size_t start = 0; start < cmake.size();) {
    std::size_t end = cmake.find('\n', start);
    if (end == std::string::npos) end = cmake.size();
    const std::string line = cmake.substr(start, end - start);
    text += line.substr(0, line.find('#')) + "\n";
    start = end + 1;
  }
  std::set<std::string> linked;
  static const std::regex kCall(R"((qv_add_library|target_link_libraries)\s*\(([^)]*)\))");
  for (auto it = std::sregex_iterator(text.begin(), text.end(), kCall); it != std::sregex_iterator(); ++it) {
    std::istringstream words((*it)[2].str());
    std::string first, word;
    words >> first;
    const bool own = (*it)[1] == "qv_add_library" || first == self;
    if (!own) continue;  // qv_all gathering this library, or another target
    while (words >> word)
      if (word.starts_with("qv_") && word != self) linked.insert(word);
  }
  return linked;
}

TEST(Layering, LinkedLibrariesReadFromCMakeLists) {
  const std::string cmake =
      "# links qv_comment\nqv_add_library(render DEPS qv_render_core qv_scene  # qv_note\n  dep::glm qv_shaders)\n"
      "target_link_libraries(qv_render PRIVATE qv_platform)\ntarget_link_libraries(qv_all INTERFACE qv_render)\n";
  EXPECT_EQ(LinkedLibraries(cmake, "qv_render"),
            (std::set<std::string>{"qv_render_core", "qv_scene", "qv_shaders", "qv_platform"}));
}

TEST(Layering, EachLibraryLinksExactlyTheLibrariesItsFolderIncludes) {
  const auto libraries = LibraryFolders();
  ASSERT_FALSE(libraries.empty());
  std::map<std::string, std::set<std::string>> included;  // library folder -> library folders
  std::map<std::string, std::string> example;             // "from -> to" -> a file:line that shows it
  for (const auto& file : RuntimeSources()) {
    const std::string from = LibraryFolderOf(FolderOf(file));
    if (from.empty()) continue;
    for (const auto& include : IncludesOf(kRoot / file)) {
      const std::string folder = ProjectFolderOf(include);
      if (folder.empty() || kOutside.count(folder)) continue;
      const std::string to = LibraryFolderOf(folder);
      if (to.empty() || to == from) continue;
      included[from].insert(to);
      example.emplace(from + " -> " + to, file + ":" + std::to_string(include.line));
    }
  }
  for (const auto& [name, folder] : libraries) {
    std::string cmake;
    ASSERT_TRUE(platform::ReadWholeFile(kRoot / folder / "CMakeLists.txt", cmake)) << folder;
    std::set<std::string> linked;
    for (const auto& library : LinkedLibraries(cmake, name)) {
      if (!libraries.count(library)) {
        ADD_FAILURE() << folder << "/CMakeLists.txt links " << library << ", which no listed folder builds";
        continue;
      }
      linked.insert(libraries.at(library));
    }
    for (const auto& to : linked)
      if (!included[folder].count(to))
        ADD_FAILURE() << folder << "/CMakeLists.txt links the library of " << to << "/, which " << folder
                      << "/ does not include";
    for (const auto& to : included[folder])
      if (!linked.count(to))
        ADD_FAILURE() << folder << "/ includes " << to << "/ (" << example[folder + " -> " + to]
                      << ") but its CMakeLists.txt does not link that library";
  }
}

}  // namespace
}  // namespace qv
