#pragma once
// GL programs built from the embedded shader library: include expansion, define insertion,
// compile and link with their logs, and a cache of uniform locations behind typed setters.
//
// Main thread only (it owns the GL context).
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <glm/mat4x4.hpp>
#include <glm/vec2.hpp>
#include <glm/vec3.hpp>
#include <glm/vec4.hpp>

#include "platform/EmbeddedFile.h"
#include "render/Gl.h"

namespace qv {

/// The embedded source of that file name: exact and case-sensitive; nothing when not embedded.
std::optional<std::string_view> FindShaderSource(std::string_view name);

class Shader {
 public:
  /// Deeper include lines are left in the text for the GL compiler to reject.
  static constexpr int kMaxIncludeDepth = 7;

  Shader() = default;
  /// Takes over a program linked elsewhere (tools and tests that build their own GLSL).
  explicit Shader(GLuint program) : program_(program) {}
  ~Shader();
  Shader(const Shader&) = delete;
  Shader& operator=(const Shader&) = delete;

  /// Compiles one stage of an embedded source with the defines on its second line. The shader
  /// object, or 0 after logging why (not embedded, or the compiler's log).
  static GLuint CompileStage(GLenum stage, std::string_view name, std::string_view defines);

  /// The text CompileStage hands to the compiler: the source with its includes expanded (only
  /// when it has any) and the defines inserted after the first line. Nothing when the name is
  /// not in the table (logged). `table` is the embedded library unless a test gives its own.
  static std::optional<std::string> PrepareSource(std::string_view name, std::string_view defines,
                                                  std::span<const EmbeddedFile> table);

  /// Replaces every line `#include "name"` (at column 0, up to kMaxIncludeDepth deep) by that
  /// file, expanded in turn. Every line of the result ends with a newline. There is no once-only
  /// guard, and preprocessor conditions are not looked at.
  static std::string ExpandIncludes(std::string_view source, int depth, std::span<const EmbeddedFile> table);

  /// Compiles and links a vertex and a fragment source; `defines` go into the fragment stage,
  /// `vertexDefines` into the vertex stage. False after logging; a failed link keeps its program
  /// name here.
  bool Link(std::string_view vertexName, std::string_view fragmentName, std::string_view defines = {},
            std::string_view vertexDefines = {});
  bool LinkCompute(std::string_view computeName);

  /// Exchanges the program and the whole location cache with another Shader (the frame puts the
  /// area-light variant into the lit slot this way).
  void Swap(Shader& other) noexcept {
    std::swap(program_, other.program_);
    locations_.swap(other.locations_);
    copies_.swap(other.copies_);
    std::swap(copiesFrom_, other.copiesFrom_);
    std::swap(copiesTo_, other.copiesTo_);
    std::swap(copiesValid_, other.copiesValid_);
  }

  void Use() const;
  GLuint Program() const { return program_; }

  /// The uniform's location, asked of GL once per program and name (-1 is cached too). Names are
  /// keyed by their characters, so names built at run time ("uPlanes[3]") are safe.
  GLint Location(std::string_view name);

  // Typed setters through Location; the program must be current. A location of -1 has no effect.
  void Set(std::string_view name, const glm::mat4& value);
  void Set(std::string_view name, const glm::vec2& value);
  void Set(std::string_view name, const glm::vec3& value);
  void Set(std::string_view name, const glm::vec4& value);
  void Set(std::string_view name, int value);
  void Set(std::string_view name, const glm::ivec3& value);
  void Set(std::string_view name, unsigned int value);
  void Set(std::string_view name, float value);

  /// Number of names in the location cache.
  size_t CachedLocations() const { return locations_.size(); }

  /// Gives every active uniform of this program, which must be in use, the value `source` holds
  /// under the same name: a variant of a program takes all its frame set on the program it
  /// stands in for. False, having set nothing, when `source` lacks one of them or one has a type
  /// not handled here (float, vec2-4, mat4, int, ivec2-4, bool, uint, 2D, 3D and shadow samplers).
  bool TakeUniformsFrom(const Shader& source);

 private:
  // One uniform (an array element each) TakeUniformsFrom copies: its locations and how many
  // values of which kind.
  struct UniformCopy {
    GLint from = -1;
    GLint to = -1;
    GLenum kind = 0;  // GL_FLOAT, GL_FLOAT_MAT4, GL_INT or GL_UNSIGNED_INT
    int count = 1;
  };
  bool PlanUniformCopies(GLuint source);

  struct NameHash {
    using is_transparent = void;
    size_t operator()(std::string_view name) const { return std::hash<std::string_view>{}(name); }
  };

  bool LinkStages(std::initializer_list<GLuint> stages, const std::string& what);

  GLuint program_ = 0;
  std::unordered_map<std::string, GLint, NameHash, std::equal_to<>> locations_;
  // TakeUniformsFrom's plan, made for these two programs (a copy from another plans again).
  std::vector<UniformCopy> copies_;
  GLuint copiesFrom_ = 0, copiesTo_ = 0;
  bool copiesValid_ = false;
};

}  // namespace qv
