// The direction of dependencies, read from the sources: every `#include "folder/..."` line of a
// source folder must name its own folder or one in a lower layer (the README's Layout lists the
// same order), and nothing under render/frame/ and render/core/, the CPU side that both renderers
// and physics link, may reach an OpenGL or Vulkan header, directly or through the headers it
// includes.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <regex>
#include <set>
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
    {"render"},
    {"sim", "audio", "vk"},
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
      if (!include.quoted || include.text.find('/') == std::string::npos) continue;
      const std::string to = FolderOf(include.text);
      if (to == from || !fs::exists(kRoot / to)) continue;  // its own, or a third-party header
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
      if (!include.quoted || via.count(include.text) || !fs::exists(kRoot / include.text)) continue;
      via[include.text] = via[file] + " -> " + include.text;
      pending.push_back(include.text);
    }
  }
  for (const auto& fault : faults) ADD_FAILURE() << fault;
}

}  // namespace
}  // namespace qv
