#pragma once
// How vectors and rotations cross between the scripts' space and the engine's.
//
// Scripts work in a right-handed Z-up space in metres with rotations as Euler angles in degrees;
// the engine is right-handed and Y-up with unit quaternions. Every API function that takes or
// returns a position, direction or rotation converts at the boundary with these helpers, so the
// rule lives in one place.
#include <glm/gtc/quaternion.hpp>
#include <glm/vec3.hpp>
#include <string>

namespace qv {

/// A script-space vector (x, y, z) as the engine vector (x, z, -y).
inline glm::vec3 ScriptToEngine(const glm::vec3& v) { return {v.x, v.z, -v.y}; }

/// An engine vector (X, Y, Z) as the script-space vector (X, -Z, Y).
inline glm::vec3 EngineToScript(const glm::vec3& v) { return {v.x, -v.z, v.y}; }

/// Scale factors only swap their second and third components: a scale has no direction.
inline glm::vec3 SwapScaleAxes(const glm::vec3& s) { return {s.x, s.z, s.y}; }

/// Euler angles in degrees about the fixed script axes (x first, then y, then z, the matrix
/// Rz·Ry·Rx) to an engine rotation. Never returns a zero quaternion: a degenerate result is
/// the identity.
glm::quat ScriptRotationToQuat(const glm::vec3& degrees);

/// The inverse of ScriptRotationToQuat for an engine rotation (not normalised first): X and Z
/// within ±180 degrees, Y within ±90. At Y = ±90 only the combination of X and Z is determined.
glm::vec3 QuatToScriptRotation(const glm::quat& rotation);

/// A file path a script gave (sounds, models): used as given when absolute (a drive letter and
/// a separator, a network path, or a rooted path), else joined to the running level's folder.
/// With no level folder (the built-in level) it stays relative to the working folder.
std::string ResolveScriptPath(const std::string& levelFolder, const std::string& path);

/// A path a network peer may name: not empty, not absolute in any of ResolveScriptPath's
/// senses, and without a ".." component (either separator), so it stays inside the level folder.
bool IsPeerRelativePath(const std::string& path);

}  // namespace qv
