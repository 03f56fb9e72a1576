/*
 * Looks up one key in a JSON object and converts its value to a plain C++ or glm type, handing
 * back the caller's fallback when that does not work out. Lookups go through Find; Number tests
 * its value with AsNumber, and the vector readers use AsNumbers, which applies AsNumber to each
 * element. Nothing here changes the JSON, so reads may come in any order.
 */
#include "scene/import/CustomProperties.h"

#include <cmath>
#include <filesystem>

#include "app/core/Json.h"

namespace qv {

namespace {

// Static because the reader keeps a pointer to it: a temporary would dangle as soon as the
// constructor returned.
const nlohmann::json& EmptyObject() {
  static const nlohmann::json empty = nlohmann::json::object();
  return empty;
}

}  // namespace

// Empty text returns early because joining it would give the folder itself. Drive and network
// forms are matched by hand, since std::filesystem outside Windows takes "C:\x" for a relative
// name and would append it to the folder.
std::string ResolveAgainst(const std::string& folder, const std::string& text) {
  if (text.empty()) return text;
  auto isLetter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
  bool driveRooted = text.size() >= 3 && isLetter(text[0]) && text[1] == ':' && (text[2] == '\\' || text[2] == '/');
  bool network = text.size() > 2 && text[0] == '\\' && text[1] == '\\';
  if (driveRooted || network) return text;
  return (std::filesystem::path(folder) / std::filesystem::path(text)).string();
}

CustomProperties::CustomProperties(const nlohmann::json& extras, std::string folder)
    : object_(extras.is_object() ? &extras : &EmptyObject()), folder_(std::move(folder)) {}

const nlohmann::json* CustomProperties::Find(const char* key) const { return json::Member(*object_, key); }

bool CustomProperties::Has(const char* key) const { return Find(key) != nullptr; }

bool CustomProperties::AsNumber(const nlohmann::json& value, float& out) {
  if (value.is_boolean()) {
    out = value.get<bool>() ? 1.0f : 0.0f;
    return true;
  }
  if (!value.is_number()) return false;
  // Checked as a float: 1e39 is a finite double but would reach exposure, gravity or a sort as
  // infinity.
  float f = static_cast<float>(value.get<double>());
  if (!std::isfinite(f)) return false;
  out = f;
  return true;
}

// Elements are written as they pass, so [1, 2, "x"] with n = 3 fails with out[0] and out[1]
// already set; callers may use `out` only after true.
bool CustomProperties::AsNumbers(const nlohmann::json& value, float* out, size_t n) {
  if (!value.is_array() || value.size() < n) return false;
  for (size_t i = 0; i < n; ++i)
    if (!AsNumber(value[i], out[i])) return false;
  return true;
}

float CustomProperties::Number(const char* key, float fallback) const {
  const auto* v = Find(key);
  float out;
  // `out` starts uninitialized and is read only once AsNumber has returned true and set it.
  return v && AsNumber(*v, out) ? out : fallback;
}

int CustomProperties::Int(const char* key, int fallback) const {
  const auto* v = Find(key);
  if (!v) return fallback;
  if (v->is_boolean()) return v->get<bool>() ? 1 : 0;
  // Outside the 32-bit range the conversion would be undefined: such a value is not an int.
  return json::ToInt(*v).value_or(fallback);
}

bool CustomProperties::Bool(const char* key, bool fallback) const {
  const auto* v = Find(key);
  if (!v) return fallback;
  if (v->is_boolean()) return v->get<bool>();
  // Compared without cutting to an integer first, so 0.5 is true here although Int cuts it to 0.
  if (v->is_number()) return v->get<double>() != 0.0;
  return fallback;
}

std::string CustomProperties::Text(const char* key, const std::string& fallback) const {
  const auto* v = Find(key);
  return v && v->is_string() ? v->get<std::string>() : fallback;
}

glm::vec2 CustomProperties::Pair(const char* key, glm::vec2 fallback) const {
  const auto* v = Find(key);
  float f[2];
  return v && AsNumbers(*v, f, 2) ? glm::vec2(f[0], f[1]) : fallback;
}

glm::vec3 CustomProperties::Triple(const char* key, glm::vec3 fallback) const {
  const auto* v = Find(key);
  float f[3];
  return v && AsNumbers(*v, f, 3) ? glm::vec3(f[0], f[1], f[2]) : fallback;
}

glm::vec4 CustomProperties::Quad(const char* key, glm::vec4 fallback) const {
  const auto* v = Find(key);
  float f[4];
  return v && AsNumbers(*v, f, 4) ? glm::vec4(f[0], f[1], f[2], f[3]) : fallback;
}

// Only the value read is converted: [1, 2, 3] gives (1, 3, -2), while the fallback is returned
// untouched.
glm::vec3 CustomProperties::ZUpTriple(const char* key, glm::vec3 fallback) const {
  const auto* v = Find(key);
  float f[3];
  return v && AsNumbers(*v, f, 3) ? FromZUp(glm::vec3(f[0], f[1], f[2])) : fallback;
}

std::string CustomProperties::Path(const char* key) const { return ResolveAgainst(folder_, Text(key)); }

}  // namespace qv
