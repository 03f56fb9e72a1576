#include "script/ScriptConventions.h"

#include <cctype>
#include <cmath>
#include <filesystem>
#include <glm/mat3x3.hpp>

namespace qv {
namespace {

constexpr float kDegreesToRadians = 0.017453292f;
constexpr float kRadiansToDegrees = 57.29578f;

/// The frame turn between the two spaces: -90 degrees about X. Conjugating a script-space
/// rotation with it gives the same rotation expressed in the engine's axes.
glm::quat FrameTurn() {
  const float half = -0.7853982f;
  return glm::quat(std::cos(half), std::sin(half), 0.0f, 0.0f);  // (w, x, y, z)
}

/// Absolute in the game maker's terms: "C:\\x", "C:/x", "\\\\server\\x", "//server/x", or rooted.
bool IsAbsoluteScriptPath(const std::string& path) {
  const auto separator = [](char c) { return c == '/' || c == '\\'; };
  if (path.size() >= 3 && std::isalpha(static_cast<unsigned char>(path[0])) && path[1] == ':' && separator(path[2]))
    return true;
  if (path.size() >= 2 && separator(path[0]) && separator(path[1])) return true;
  return std::filesystem::path(path).is_absolute();
}

}  // namespace

std::string ResolveScriptPath(const std::string& levelFolder, const std::string& path) {
  if (levelFolder.empty() || IsAbsoluteScriptPath(path)) return path;
  return (std::filesystem::path(levelFolder) / path).generic_string();
}

bool IsPeerRelativePath(const std::string& path) {
  if (path.empty() || IsAbsoluteScriptPath(path) || path[0] == '/' || path[0] == '\\') return false;
  // A drive letter without a separator ("C:x") is relative to that drive's folder: outside too.
  if (path.size() >= 2 && path[1] == ':') return false;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find_first_of("/\\", start);
    if (end == std::string::npos) end = path.size();
    if (path.compare(start, end - start, "..") == 0) return false;
    start = end + 1;
  }
  return true;
}

glm::quat ScriptRotationToQuat(const glm::vec3& degrees) {
  const glm::vec3 r = degrees * kDegreesToRadians;
  const float cx = std::cos(r.x), sx = std::sin(r.x);
  const float cy = std::cos(r.y), sy = std::sin(r.y);
  const float cz = std::cos(r.z), sz = std::sin(r.z);
  // Rz(z)·Ry(y)·Rx(x), column by column.
  const glm::mat3 m(glm::vec3(cy * cz, cy * sz, -sy),
                    glm::vec3(sx * sy * cz - cx * sz, sx * sy * sz + cx * cz, sx * cy),
                    glm::vec3(cx * sy * cz + sx * sz, cx * sy * sz - sx * cz, cx * cy));
  const glm::quat c = FrameTurn();
  const glm::quat q = c * glm::quat_cast(m) * glm::inverse(c);
  const float length = glm::length(q);
  if (!(length > 0.0f)) return glm::quat(1.0f, 0.0f, 0.0f, 0.0f);
  return q / length;
}

glm::vec3 QuatToScriptRotation(const glm::quat& rotation) {
  const glm::quat c = FrameTurn();
  const glm::quat p = glm::inverse(c) * rotation * c;
  const float x = p.x, y = p.y, z = p.z, w = p.w;
  // Matrix terms named column then row.
  const float m00 = 1.0f - 2.0f * (y * y + z * z);
  const float m01 = 2.0f * (x * y + w * z);
  const float m02 = 2.0f * (x * z - w * y);
  const float m10 = 2.0f * (x * y - w * z);
  const float m11 = 1.0f - 2.0f * (x * x + z * z);
  const float m12 = 2.0f * (y * z + w * x);
  const float m20 = 2.0f * (x * z + w * y);
  const float m21 = 2.0f * (y * z - w * x);
  const float m22 = 1.0f - 2.0f * (x * x + y * y);
  const float angleZ = std::atan2(m01, m00);
  const float s = std::sin(angleZ), co = std::cos(angleZ);
  const float angleY = std::atan2(-m02, std::sqrt(m12 * m12 + m22 * m22));
  const float angleX = std::atan2(s * m20 - co * m21, co * m11 - s * m10);
  return glm::vec3(angleX, angleY, angleZ) * kRadiansToDegrees;
}

}  // namespace qv
