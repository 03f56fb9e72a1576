/*
 * Turns embedded GLSL sources into linked GL programs and feeds them their uniforms. A source name
 * is looked up in the embedded table, its includes are expanded and the defines inserted; the text
 * is then compiled per stage and the stages linked. Linking replaces the program and drops what
 * was derived from it: the cached locations and the plan for copying uniforms. The setters go
 * through that cache, while TakeUniformsFrom follows a plan of location pairs, made on its first
 * call and reused while both program names stay the same. Setters and copies write to the program
 * in use, so Use comes first.
 */
#include "render/Shader.h"

#include <algorithm>
#include <iterator>

#include <glm/gtc/type_ptr.hpp>

#include "app/core/Log.h"
#include "shaders/EmbeddedShaders.h"

namespace qv {
namespace {

/// GL's compile and link logs are read up to this many bytes.
constexpr GLsizei kInfoLogBytes = 4096;
constexpr std::string_view kIncludeDirective = "#include";

// The "%.*s" format takes its precision as an int, and needs one here because a string_view need
// not end in a null character.
int LengthOf(std::string_view text) { return static_cast<int>(text.size()); }

// The uniform types a program variant takes over, and how TakeUniformsFrom reads and writes
// each: as floats, a matrix, ints (booleans and samplers too) or an unsigned int.
struct UniformKind {
  GLenum type;
  GLenum kind;
  int count;
};
// A type missing from this table makes PlanUniformCopies refuse the whole program. Booleans and
// samplers go as GL_INT because GL lets glUniform1iv set both. The count of 16 keeps a matrix out
// of the one-to-four-value branches in TakeUniformsFrom.
constexpr UniformKind kUniformKinds[] = {
    {GL_FLOAT, GL_FLOAT, 1},
    {GL_FLOAT_VEC2, GL_FLOAT, 2},
    {GL_FLOAT_VEC3, GL_FLOAT, 3},
    {GL_FLOAT_VEC4, GL_FLOAT, 4},
    {GL_FLOAT_MAT4, GL_FLOAT_MAT4, 16},
    {GL_INT, GL_INT, 1},
    {GL_INT_VEC2, GL_INT, 2},
    {GL_INT_VEC3, GL_INT, 3},
    {GL_INT_VEC4, GL_INT, 4},
    {GL_BOOL, GL_INT, 1},
    {GL_SAMPLER_2D, GL_INT, 1},
    {GL_SAMPLER_3D, GL_INT, 1},
    {GL_SAMPLER_2D_SHADOW, GL_INT, 1},
    {GL_UNSIGNED_INT, GL_UNSIGNED_INT, 1},
};

// Does not log a miss; callers that treat one as an error log it themselves, with their own
// wording.
std::optional<std::string_view> FindIn(std::span<const EmbeddedFile> table, std::string_view name) {
  const EmbeddedFile* file = FindEmbedded(table, name);
  if (!file) return std::nullopt;
  return file->Text();
}

}  // namespace

std::optional<std::string_view> FindShaderSource(std::string_view name) {
  return FindIn(embedded::EmbeddedShaders(), name);
}

Shader::~Shader() {
  // A Shader that never got a program makes no GL call here, so it can be destroyed without a
  // context.
  if (program_ != 0) gl::glDeleteProgram(program_);
}

// Works line by line and calls itself for each include with depth + 1. The top source has depth 0,
// so a line at depth 7 is still expanded, and include lines in the file it pulls in, at depth 8,
// are copied as they stand. This limit also ends a file that includes itself.
std::string Shader::ExpandIncludes(std::string_view source, int depth, std::span<const EmbeddedFile> table) {
  std::string out;
  out.reserve(source.size());
  size_t begin = 0;
  while (begin < source.size()) {
    size_t end = source.find('\n', begin);
    if (end == std::string_view::npos) end = source.size();
    const std::string_view line = source.substr(begin, end - begin);
    // Steps past the newline. A source ending in one stops here with begin equal to its size, so
    // no extra empty line is added.
    begin = end + 1;

    const size_t open = line.find('"');
    // When there is no opening quote, close becomes npos as well, which makes the line ordinary
    // text; the substr below relies on both quotes having been found.
    const size_t close = open == std::string_view::npos ? open : line.find('"', open + 1);
    const bool isInclude = line.size() >= kIncludeDirective.size() && line.starts_with(kIncludeDirective) &&
                           close != std::string_view::npos && depth <= kMaxIncludeDepth;
    if (!isInclude) {
      out.append(line);
    } else {
      const std::string_view name = line.substr(open + 1, close - open - 1);
      if (const auto included = FindIn(table, name)) {
        out += ExpandIncludes(*included, depth + 1, table);
      } else {
        // The missing include leaves an empty line and expansion goes on, so the failure shows up
        // later, as compiler errors about whatever the file would have declared.
        Log(kLogError, "Shader include '%.*s' is not embedded", LengthOf(name), name.data());
      }
    }
    // Added after an include too, whose expansion already ends in a newline, so an included file
    // is followed by one blank line.
    out += '\n';
  }
  return out;
}

std::optional<std::string> Shader::PrepareSource(std::string_view name, std::string_view defines,
                                                 std::span<const EmbeddedFile> table) {
  const auto source = FindIn(table, name);
  if (!source) {
    Log(kLogError, "Shader '%.*s' is not embedded", LengthOf(name), name.data());
    return std::nullopt;
  }
  std::string text =
      source->size() >= kIncludeDirective.size() && source->find(kIncludeDirective) != std::string_view::npos
          ? ExpandIncludes(*source, 0, table)
          : std::string(*source);
  if (!defines.empty()) {
    // GLSL wants #version ahead of everything but comments and blank space, so the defines go
    // after the first line. They are inserted as given and must end in their own newline, or the
    // source's second line would join the last define.
    const size_t newline = text.find('\n');
    text.insert(newline == std::string::npos ? 0 : newline + 1, defines);
  }
  return text;
}

GLuint Shader::CompileStage(GLenum stage, std::string_view name, std::string_view defines) {
  const std::optional<std::string> text = PrepareSource(name, defines, embedded::EmbeddedShaders());
  if (!text) return 0;
  const GLuint shader = gl::glCreateShader(stage);
  const GLchar* chars = text->data();
  const GLint length = static_cast<GLint>(text->size());
  gl::glShaderSource(shader, 1, &chars, &length);
  gl::glCompileShader(shader);
  GLint ok = GL_FALSE;
  gl::glGetShaderiv(shader, GL_COMPILE_STATUS, &ok);
  if (ok != GL_TRUE) {
    // Zeroed so that an empty string is printed if GL writes no log.
    char log[kInfoLogBytes] = {};
    gl::glGetShaderInfoLog(shader, kInfoLogBytes, nullptr, log);
    Log(kLogError, "Compiling %.*s:\n%s", LengthOf(name), name.data(), log);
    gl::glDeleteShader(shader);
    return 0;
  }
  return shader;
}

bool Shader::LinkStages(std::initializer_list<GLuint> stages, const std::string& what) {
  // A program linked again replaces the old one, and with it every cached location.
  if (program_ != 0) gl::glDeleteProgram(program_);
  locations_.clear();
  copiesTo_ = 0;  // GL may give the new program the old one's name
  program_ = gl::glCreateProgram();
  for (GLuint stage : stages) gl::glAttachShader(program_, stage);
  gl::glLinkProgram(program_);
  // An attached shader is only marked for deletion here; GL frees it once the program it is
  // attached to is deleted.
  for (GLuint stage : stages) gl::glDeleteShader(stage);
  GLint ok = GL_FALSE;
  gl::glGetProgramiv(program_, GL_LINK_STATUS, &ok);
  if (ok == GL_TRUE) return true;
  char log[kInfoLogBytes] = {};
  gl::glGetProgramInfoLog(program_, kInfoLogBytes, nullptr, log);
  Log(kLogError, "Linking %s:\n%s", what.c_str(), log);
  return false;
}

bool Shader::Link(std::string_view vertexName, std::string_view fragmentName, std::string_view defines,
                  std::string_view vertexDefines) {
  // Both stages are compiled before either is checked, so one run logs the errors of both. If one
  // fails, the other is deleted and the program linked earlier stays in place.
  const GLuint vertex = CompileStage(GL_VERTEX_SHADER, vertexName, vertexDefines);
  const GLuint fragment = CompileStage(GL_FRAGMENT_SHADER, fragmentName, defines);
  if (vertex == 0 || fragment == 0) {
    if (vertex != 0) gl::glDeleteShader(vertex);
    if (fragment != 0) gl::glDeleteShader(fragment);
    return false;
  }
  return LinkStages({vertex, fragment}, std::string(vertexName) + " + " + std::string(fragmentName));
}

bool Shader::LinkCompute(std::string_view computeName) {
  const GLuint compute = CompileStage(GL_COMPUTE_SHADER, computeName, {});
  if (compute == 0) return false;
  return LinkStages({compute}, std::string(computeName));
}

void Shader::Use() const { gl::glUseProgram(program_); }

// Pairs each active uniform of this program with its location in the source program. The pair of
// program names is recorded first and copiesValid_ stays false until the end, so a failed plan is
// remembered and its warning is not logged again on every call.
bool Shader::PlanUniformCopies(GLuint source) {
  copies_.clear();
  copiesFrom_ = source;
  copiesTo_ = program_;
  copiesValid_ = false;
  GLint active = 0;
  gl::glGetProgramiv(program_, GL_ACTIVE_UNIFORMS, &active);
  for (GLint i = 0; i < active; ++i) {
    char name[256] = {};
    GLsizei length = 0;
    GLint size = 0;
    GLenum type = 0;
    gl::glGetActiveUniform(program_, static_cast<GLuint>(i), sizeof(name), &length, &size, &type, name);
    const auto kind = std::find_if(std::begin(kUniformKinds), std::end(kUniformKinds),
                                   [type](const UniformKind& k) { return k.type == type; });
    if (kind == std::end(kUniformKinds)) {
      Log(kLogWarn, "Uniform '%s' has a type (0x%x) no program variant takes over", name, type);
      return false;
    }
    UniformCopy copy;
    copy.kind = kind->kind;
    copy.count = kind->count;
    // An array is listed once as "name[0]"; its elements have locations of their own.
    std::string base(name, static_cast<size_t>(length));
    const bool array = base.ends_with("[0]");
    if (array) base.resize(base.size() - 3);
    // For an array "uSH[0]" of size 9, base becomes "uSH" and the loop asks for "uSH[0]" to
    // "uSH[8]". A plain uniform has size 1 and keeps its name.
    for (GLint element = 0; element < size; ++element) {
      const std::string full = array ? base + "[" + std::to_string(element) + "]" : base;
      copy.to = gl::glGetUniformLocation(program_, full.c_str());
      if (copy.to == -1) continue;  // a member of a uniform block, set through its buffer
      copy.from = gl::glGetUniformLocation(source, full.c_str());
      if (copy.from == -1) {
        Log(kLogWarn, "Uniform '%s' is not in the program a variant stands in for", full.c_str());
        return false;
      }
      copies_.push_back(copy);
    }
  }
  copiesValid_ = true;
  return true;
}

// Values are read back from the source program by location, which does not need it to be in use;
// the writes go to the program in use, which must be this one.
bool Shader::TakeUniformsFrom(const Shader& source) {
  if (copiesFrom_ != source.program_ || copiesTo_ != program_) PlanUniformCopies(source.program_);
  if (!copiesValid_) return false;
  for (const UniformCopy& copy : copies_) {
    if (copy.kind == GL_INT) {
      GLint value[4] = {};
      gl::glGetUniformiv(source.program_, copy.from, value);
      if (copy.count == 1) gl::glUniform1iv(copy.to, 1, value);
      if (copy.count == 2) gl::glUniform2iv(copy.to, 1, value);
      if (copy.count == 3) gl::glUniform3iv(copy.to, 1, value);
      if (copy.count == 4) gl::glUniform4iv(copy.to, 1, value);
    } else if (copy.kind == GL_UNSIGNED_INT) {
      GLuint value = 0;
      gl::glGetUniformuiv(source.program_, copy.from, &value);
      gl::glUniform1ui(copy.to, value);
    } else {
      GLfloat value[16] = {};
      gl::glGetUniformfv(source.program_, copy.from, value);
      // GL returns matrices column by column, the order glUniformMatrix4fv expects without
      // transposing.
      if (copy.kind == GL_FLOAT_MAT4) gl::glUniformMatrix4fv(copy.to, 1, GL_FALSE, value);
      if (copy.count == 1) gl::glUniform1fv(copy.to, 1, value);
      if (copy.count == 2) gl::glUniform2fv(copy.to, 1, value);
      if (copy.count == 3) gl::glUniform3fv(copy.to, 1, value);
      if (copy.count == 4) gl::glUniform4fv(copy.to, 1, value);
    }
  }
  return true;
}

// The lookup takes the string_view directly; a std::string is built only on a miss, because GL
// needs a null-terminated name and the map needs a key of its own.
GLint Shader::Location(std::string_view name) {
  if (auto it = locations_.find(name); it != locations_.end()) return it->second;
  const std::string key(name);
  const GLint location = gl::glGetUniformLocation(program_, key.c_str());
  locations_.emplace(key, location);
  return location;
}

// No transpose is asked for, since glm stores matrices by column as GL does.
void Shader::Set(std::string_view name, const glm::mat4& value) {
  if (GLint at = Location(name); at != -1) gl::glUniformMatrix4fv(at, 1, GL_FALSE, glm::value_ptr(value));
}
void Shader::Set(std::string_view name, const glm::vec2& value) {
  if (GLint at = Location(name); at != -1) gl::glUniform2f(at, value.x, value.y);
}
void Shader::Set(std::string_view name, const glm::vec3& value) {
  if (GLint at = Location(name); at != -1) gl::glUniform3fv(at, 1, glm::value_ptr(value));
}
void Shader::Set(std::string_view name, const glm::vec4& value) {
  if (GLint at = Location(name); at != -1) gl::glUniform4fv(at, 1, glm::value_ptr(value));
}
// Also the overload for booleans and sampler units. An unsigned uniform needs the overload below,
// because GL rejects a signed call on it.
void Shader::Set(std::string_view name, int value) {
  if (GLint at = Location(name); at != -1) gl::glUniform1i(at, value);
}
void Shader::Set(std::string_view name, const glm::ivec3& value) {
  if (GLint at = Location(name); at != -1) gl::glUniform3i(at, value.x, value.y, value.z);
}
void Shader::Set(std::string_view name, unsigned int value) {
  if (GLint at = Location(name); at != -1) gl::glUniform1ui(at, value);
}
void Shader::Set(std::string_view name, float value) {
  if (GLint at = Location(name); at != -1) gl::glUniform1f(at, value);
}

}  // namespace qv
