#pragma once
// The one reader of the `qv_` custom properties that Blender writes into a glTF object's
// "extras": the scene's settings, every node's components, sprites and the player body all read
// through it, so a key means the same thing wherever it appears.
//
// Every read takes a fallback and never fails: a key that is absent, or whose value is of another
// kind, gives the fallback. The kinds:
// - number: a JSON number or a boolean (1, 0) that is finite as a float (1e39 is not);
// - int: the same values as a 32-bit integer, fractions cut toward zero; a value outside the
//   32-bit range is not an int;
// - bool: a JSON boolean, or a number (true when not 0); Blender 3.4 writes checkboxes as 1 and 0;
// - text: a JSON string; switches such as "qv_player" "none" are compared exactly;
// - pair, triple, quad: an array of at least 2, 3 or 4 elements whose first ones are all numbers
//   (or booleans) in the number sense; anything else gives the fallback whole.
// Paths are resolved against the folder of the glTF file; Z-up vectors come in Blender's frame
// and are stored as (x, z, -y).
#include <string>

#include <glm/vec2.hpp>
#include <glm/vec3.hpp>
#include <glm/vec4.hpp>
#include <nlohmann/json.hpp>

namespace qv {

/// A path from a glTF file made absolute against `folder`; drive-rooted ("C:\x", "C:/x"),
/// network ("\\server\x") and absolute paths stay as they are; empty stays empty.
std::string ResolveAgainst(const std::string& folder, const std::string& text);

/// Blender's Z-up frame to the engine's Y-up frame: (x, y, z) -> (x, z, -y).
inline glm::vec3 FromZUp(glm::vec3 v) { return {v.x, v.z, -v.y}; }

class CustomProperties {
 public:
  /// Reads `extras` (kept, not copied: it must outlive the reader); anything but a JSON object
  /// reads as an empty one. `folder` is the glTF file's folder, for Path.
  CustomProperties(const nlohmann::json& extras, std::string folder = {});

  /// The extras object, or an empty object.
  const nlohmann::json& Object() const { return *object_; }
  /// The glTF file's folder that paths are resolved against.
  const std::string& Folder() const { return folder_; }
  /// True when the key is present, whatever its value.
  bool Has(const char* key) const;

  float Number(const char* key, float fallback) const;
  int Int(const char* key, int fallback) const;
  bool Bool(const char* key, bool fallback) const;
  std::string Text(const char* key, const std::string& fallback = {}) const;
  glm::vec2 Pair(const char* key, glm::vec2 fallback) const;
  glm::vec3 Triple(const char* key, glm::vec3 fallback) const;
  glm::vec4 Quad(const char* key, glm::vec4 fallback) const;
  /// A triple given in Blender's frame, in the engine's; the fallback is in the engine's frame.
  glm::vec3 ZUpTriple(const char* key, glm::vec3 fallback) const;
  /// Text resolved against the glTF file's folder; empty when absent, empty or not text.
  std::string Path(const char* key) const;

  /// A value in the number sense (finite as a float); false for anything else.
  static bool AsNumber(const nlohmann::json& value, float& out);
  /// The first `n` elements of an array, each in the number sense; false when the value is not
  /// an array of at least `n` elements or one of them is not a number.
  static bool AsNumbers(const nlohmann::json& value, float* out, size_t n);

 private:
  const nlohmann::json* Find(const char* key) const;

  const nlohmann::json* object_;
  std::string folder_;
};

}  // namespace qv
