/*
 * Turns embedded GLSL into SPIR-V in two separate steps. PrepareSource looks up the file, flattens
 * its includes, optionally rewrites the OpenGL dialect, then inserts the variant's defines;
 * CompileToSpirv parses, links and translates the resulting text. Both take the same "file+DEFINE"
 * name, one for the defines and the other for the stage. The text edits work line by line and rely
 * on the first line being the #version directive.
 */
#include "vk/ShaderCompiler.h"

#include <cctype>

#include <glslang/Public/ResourceLimits.h>
#include <glslang/Public/ShaderLang.h>
#include <glslang/SPIRV/GlslangToSpv.h>

namespace qv::vk {
namespace {

constexpr std::string_view kInclude = "#include \"";

// Splits at "\n"; a final piece after the last newline counts as a line when not empty.
std::vector<std::string_view> Lines(std::string_view text) {
  // The pieces are views into `text`, which must outlive them. Empty lines are kept: "a\n\nb\n"
  // gives "a", "" and "b".
  std::vector<std::string_view> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

std::string_view TrimSpaces(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

// The cast matters because isalnum is undefined for negative values, which a plain char can hold
// for non-ASCII bytes.
bool IdentifierChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// The line with every whole-word `from` replaced by `to` (gl_VertexIDs stays as it is).
std::string RenameWord(std::string_view line, std::string_view from, std::string_view to) {
  std::string out;
  size_t start = 0;
  for (size_t at = line.find(from); at != std::string_view::npos; at = line.find(from, at + from.size())) {
    const size_t end = at + from.size();
    // A skipped match leaves `start` alone, so its text is copied with the next chunk. In
    // "gl_VertexIDs + gl_VertexID" the match at 0 is followed by "s" and skipped; the one at 15 is
    // replaced after copying characters 0 to 14.
    if ((at > 0 && IdentifierChar(line[at - 1])) || (end < line.size() && IdentifierChar(line[end]))) continue;
    out.append(line.substr(start, at - start)).append(to);
    start = end;
  }
  return out.append(line.substr(start));
}

EShLanguage GlslangStage(ShaderStage stage) {
  switch (stage) {
    case ShaderStage::kVertex: return EShLangVertex;
    case ShaderStage::kFragment: return EShLangFragment;
    default: return EShLangCompute;
  }
}

}  // namespace

std::string ExpandIncludes(const std::string& name, std::vector<std::string>& included,
                           std::span<const EmbeddedFile> library) {
  for (const std::string& done : included) {
    if (done == name) return {};
  }
  // Recorded before the file is read, so a file that includes itself, directly or in a circle,
  // expands to nothing the second time instead of recursing forever.
  included.push_back(name);
  const EmbeddedFile* file = FindEmbedded(library, name);
  if (!file) return {};
  const std::string_view text(reinterpret_cast<const char*>(file->data), file->size);
  std::string out;
  out.reserve(text.size());
  for (std::string_view line : Lines(text)) {
    const size_t first = line.find_first_not_of(" \t");
    if (line.size() >= 10 && first != std::string_view::npos && line.substr(first).starts_with(kInclude)) {
      std::string_view rest = line.substr(first + kInclude.size());
      const size_t quote = rest.find('"');
      out += ExpandIncludes(std::string(rest.substr(0, quote)), included, library);
    } else {
      out += line;
    }
    // Added after an include too, so a repeated include leaves an empty line and the next line
    // never joins the included text.
    out += '\n';
  }
  return out;
}

std::string RewriteGlDialect(const std::string& source) {
  std::string body, members, defines;
  for (std::string_view line : Lines(source)) {
    const bool uniform = line.starts_with("uniform ") && line.find("sampler") == std::string_view::npos &&
                         line.find("image") == std::string_view::npos && line.find('{') == std::string_view::npos;
    // The search starts at 8, just past "uniform ". For "uniform vec2 a, b;" it finds the space at
    // 12, so the type is "vec2" and the names are "a, b".
    const size_t typeEnd = uniform ? line.find(' ', 8) : std::string_view::npos;
    if (uniform && typeEnd != std::string_view::npos) {
      const std::string_view type = line.substr(8, typeEnd - 8);
      std::string_view names = line.substr(typeEnd + 1);
      names = names.substr(0, names.find(';'));
      while (!names.empty()) {
        const size_t comma = names.find(',');
        const std::string_view piece = TrimSpaces(names.substr(0, comma));
        names = comma == std::string_view::npos ? std::string_view{} : names.substr(comma + 1);
        if (piece.empty()) continue;
        members += "  " + std::string(type) + " " + std::string(piece) + "_;\n";
        // For the name `a` of type vec2, the block gains "vec2 a_;" and later uses of `a` read
        // qvGlUniforms.a_.
        defines += "#define " + std::string(piece) + " qvGlUniforms." + std::string(piece) + "_\n";
      }
      continue;
    }
    // A uniform line without a space after its type has no names to convert: it stays as it is.
    if (line.starts_with("in ") || line.starts_with("out ")) {
      body += "layout(location = 0) ";
    }
    body += RenameWord(line, "gl_VertexID", "gl_VertexIndex");
    body += '\n';
  }
  // GLSL does not allow a block without members, so a source with no loose uniforms gets a
  // placeholder.
  if (members.empty()) members = "  int unused_;\n";
  const size_t firstLine = body.find('\n');
  // GLSL wants #version ahead of any declaration, so the block goes in after the first line, and
  // its defines precede the code that uses the names.
  const size_t split = firstLine == std::string::npos ? body.size() : firstLine + 1;
  return body.substr(0, split) + "layout(push_constant) uniform QvGlUniforms {\n" + members + "} qvGlUniforms;\n" +
         defines + body.substr(split);
}

ShaderStage StageOfName(const std::string& name) {
  // Cutting at "+" first keeps the variant part out of the extension: "blur.frag+WIDE" yields
  // "frag".
  const std::string file = name.substr(0, name.find('+'));
  const size_t dot = file.rfind('.');
  const std::string extension = dot == std::string::npos ? file : file.substr(dot + 1);
  if (extension == "vert") return ShaderStage::kVertex;
  if (extension == "frag") return ShaderStage::kFragment;
  return ShaderStage::kCompute;
}

bool CompileToSpirv(const std::string& name, const std::string& text, std::vector<uint32_t>& spirv, std::string& log,
                    bool& linkFailed) {
  linkFailed = false;
  const EShLanguage stage = GlslangStage(StageOfName(name));
  glslang::TShader shader(stage);
  const char* strings[] = {text.c_str()};
  // Gives the log the shader's name in its messages instead of a bare string number.
  const char* names[] = {name.c_str()};
  shader.setStringsWithLengthsAndNames(strings, nullptr, names, 1);
  shader.setEnvInput(glslang::EShSourceGlsl, stage, glslang::EShClientVulkan, 100);
  shader.setEnvClient(glslang::EShClientVulkan, glslang::EShTargetVulkan_1_3);
  shader.setEnvTarget(glslang::EShTargetSpv, glslang::EShTargetSpv_1_6);
  const EShMessages messages = static_cast<EShMessages>(EShMsgSpvRules | EShMsgVulkanRules);
  // Any #include still in the text makes the parse fail, so includes must be expanded beforehand.
  glslang::TShader::ForbidIncluder includer;
  if (!shader.parse(GetDefaultResources(), 460, ENoProfile, false, false, messages, includer)) {
    log = shader.getInfoLog();
    return false;
  }
  // Declared after `shader` so that it is destroyed first: the program keeps a pointer to the
  // shader, which has to outlive it.
  glslang::TProgram program;
  program.addShader(&shader);
  if (!program.link(messages)) {
    log = program.getInfoLog();
    linkFailed = true;
    return false;
  }
  // Reached only when both steps succeed; after a failure `spirv` still holds whatever the caller
  // passed in.
  spirv.clear();
  glslang::GlslangToSpv(*program.getIntermediate(stage), spirv);
  return true;
}

void InitializeShaderCompiler() { glslang::InitializeProcess(); }
void FinalizeShaderCompiler() { glslang::FinalizeProcess(); }

std::string PrepareSource(const std::string& name, bool glDialect) {
  const size_t plus = name.find('+');
  const std::string file = name.substr(0, plus);
  // Checked up front because the later steps would add a uniform block or defines even to empty
  // text, and the caller could no longer tell that the name is unknown.
  if (!FindEmbedded(embedded::EmbeddedShaders(), file)) return {};
  std::vector<std::string> included;
  std::string text = ExpandIncludes(file, included);
  if (glDialect) text = RewriteGlDialect(text);
  std::string defines;
  // Each turn takes the text between one "+" and the next: "a.frag+X+Y" gives "#define X" and
  // "#define Y". Without a "+" the loop does not run.
  for (size_t at = plus; at != std::string::npos;) {
    const size_t next = name.find('+', at + 1);
    defines += "#define " + name.substr(at + 1, next == std::string::npos ? std::string::npos : next - at - 1) + "\n";
    at = next;
  }
  const size_t firstLine = text.find('\n');
  // Inserted last, right below #version, so the defines stand ahead of the uniform block and all
  // included code, and conditions anywhere in the text see them.
  text.insert(firstLine == std::string::npos ? text.size() : firstLine + 1, defines);
  return text;
}

}  // namespace qv::vk
