#pragma once
// The GLSL to SPIR-V step of the Vulkan renderer's shaders: the include expansion, the rewrite of
// OpenGL-dialect sources into Vulkan GLSL and the compile. It runs while the program is built
// (vk/SpirvTool.cpp writes the SPIR-V the program embeds, vk/EmbeddedSpirv.h), so the game
// itself never compiles a shader; only that tool and the tests link the compiler.
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "platform/EmbeddedFile.h"
#include "shaders/EmbeddedShaders.h"

namespace qv::vk {

/// The source with its include lines replaced by the included files, each file expanded at most
/// once per compile (`included` collects the names; a repeat expands to nothing). An include
/// line may be indented with blanks; text after the closing quote is dropped. Preprocessor
/// conditions are not evaluated. Unknown names expand to nothing.
std::string ExpandIncludes(const std::string& name, std::vector<std::string>& included,
                           std::span<const EmbeddedFile> library = embedded::EmbeddedShaders());

/// Rewrites an OpenGL-dialect source for Vulkan: unindented loose `uniform TYPE a, b;` lines
/// (no sampler, image or block) become members of the push-constant block `QvGlUniforms`
/// (named with "_" appended, mapped back by defines), unindented `in` / `out` lines get
/// location 0 and the word `gl_VertexID` becomes `gl_VertexIndex`. The block follows the first
/// (#version) line.
std::string RewriteGlDialect(const std::string& source);

enum class ShaderStage { kVertex, kFragment, kCompute };
/// From the text of the file's name (before any "+") after its last "." (the whole of it
/// without one): "vert", "frag", else compute.
ShaderStage StageOfName(const std::string& name);

/// GLSL -> SPIR-V with the Vulkan 1.3 / SPIR-V 1.6 environment, VULKAN defined as 100, default
/// version 460. False with the compiler's log in `log` and `linkFailed` telling which step.
bool CompileToSpirv(const std::string& name, const std::string& text, std::vector<uint32_t>& spirv, std::string& log,
                    bool& linkFailed);

/// The text compiled for an embedded source or a variant of one (vk/EmbeddedSpirv.h, VariantName):
/// its includes
/// expanded, rewritten when `glDialect`, the variant's names defined. Empty when no source of
/// that name is embedded.
std::string PrepareSource(const std::string& name, bool glDialect);

/// The compiler's process state, held around every CompileToSpirv.
void InitializeShaderCompiler();
void FinalizeShaderCompiler();

}  // namespace qv::vk
