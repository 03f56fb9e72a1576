#pragma once
// Small pieces every fullscreen pass is made of: a colour texture with its framebuffer, the empty
// vertex array of the attribute-less fullscreen triangle (fullscreen.vert), and binding a texture
// name to a unit. Main thread, GL context current; nothing here deletes itself (the owner calls
// Release while the context exists).
#include <cstdint>

#include <glm/common.hpp>
#include <glm/vec2.hpp>

namespace qv {

/// One 2D colour texture (clamp to edge) and a framebuffer with it as attachment 0.
struct ColorTarget {
  uint32_t texture = 0;
  uint32_t framebuffer = 0;
  glm::ivec2 size{0};

  /// `format` is a sized GL format; `levels` > 1 makes room for mipmaps (the framebuffer shows
  /// level 0). An incomplete framebuffer logs "Framebuffer incomplete".
  void Build(uint32_t format, glm::ivec2 size, bool linear, int levels = 1);
  /// Safe to call twice.
  void Release();
  /// Binds the framebuffer and sets the viewport to its size.
  void Bind() const;
};

/// Each side halved, at least 1.
inline glm::ivec2 HalfSize(glm::ivec2 size) { return glm::max(size / 2, glm::ivec2(1)); }

class FullscreenTriangle {
 public:
  void Create();
  void Release();
  /// Three vertices with the empty vertex array; the program is the caller's.
  void Draw() const;

 private:
  uint32_t vao_ = 0;
};

/// glActiveTexture(unit) and binds a 2D texture name there.
void BindTexture2D(int unit, uint32_t texture);

/// A 2D texture of one level without data, linear filtering and clamped to its edge, for compute
/// passes to write. `dataFormat` and `type` name the format of the (absent) data.
uint32_t CreateLinearTexture(uint32_t internalFormat, uint32_t dataFormat, uint32_t type, glm::ivec2 size);
/// Deletes the texture when the name is not 0 and sets it to 0.
void DeleteTexture(uint32_t& texture);

}  // namespace qv
