#pragma once
// Files compiled into the program (shaders, fonts), found by name. The bytes live in the
// program's read-only data for its whole life, so views into them never dangle.
#include <cstddef>
#include <span>
#include <string_view>

namespace qv {

struct EmbeddedFile {
  std::string_view name;
  const unsigned char* data;
  size_t size;

  std::string_view Text() const { return {reinterpret_cast<const char*>(data), size}; }
};

/// The file of that name in the table, or nullptr.
inline const EmbeddedFile* FindEmbedded(std::span<const EmbeddedFile> table, std::string_view name) {
  for (const auto& file : table) {
    if (file.name == name) return &file;
  }
  return nullptr;
}

}  // namespace qv
