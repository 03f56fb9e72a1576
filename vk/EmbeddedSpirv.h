#pragma once
// The SPIR-V of every shader the Vulkan renderer uses, compiled while the program is built
// (vk/SpirvTool.cpp, run by vk/CMakeLists.txt) from the embedded GLSL, so that no start-up pays
// for a shader compiler. A source appears once per way it is compiled: as it stands, or
// rewritten from the OpenGL dialect; and a variant of a source, compiled with names defined, under
// its own name (VariantName).
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace qv::vk {

struct SpirvModule {
  std::string_view name;  // the GLSL source's file name
  bool glDialect;         // compiled after the OpenGL-dialect rewrite
  const uint32_t* words;
  size_t wordCount;
};

/// The name of `file` compiled with `defines` defined after its first (#version) line:
/// "file+NAME+NAME" (vk/CMakeLists.txt names the variants the build compiles alike).
inline std::string VariantName(std::string_view file, std::span<const char* const> defines) {
  std::string name(file);
  for (const char* define : defines) (name += '+') += define;
  return name;
}

/// Every compiled module, sorted by name, the plain one of a name first (generated).
std::span<const SpirvModule> EmbeddedSpirv();

/// The module of that source compiled that way; null when the build compiled none.
inline const SpirvModule* FindSpirv(std::string_view name, bool glDialect) {
  for (const SpirvModule& module : EmbeddedSpirv()) {
    if (module.name == name && module.glDialect == glDialect) return &module;
  }
  return nullptr;
}

}  // namespace qv::vk
