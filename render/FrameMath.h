#pragma once
// Small maths of the OpenGL frame that needs no GPU: the TAA jitter sequence, the internal
// resolution, view frustum planes and box-against-planes tests. Pure functions, any thread.
#include <array>

#include <glm/mat4x4.hpp>
#include <glm/vec2.hpp>
#include <glm/vec3.hpp>
#include <glm/vec4.hpp>

namespace qv {

struct RenderSettings;

/// Plane (n, d) with unit normal n; a point p is inside when dot(n, p) + d >= 0.
using FrustumPlaneSet = std::array<glm::vec4, 6>;

/// Radical inverse of `index` in `base`: its digits mirrored behind the point (Halton(1, 2) = 0.5).
float Halton(unsigned index, unsigned base);

/// The resolution the scene is rasterised at for an output size.
struct InternalResolution {
  glm::ivec2 size{1, 1};
  float scale = 1.0f;    // render scale in use: clamp(render_scale, 0.5, 1) with TAA, else 1
  bool upscale = false;  // size differs from the output
};
/// max((1, 1), round(output x scale)), halves rounded away from zero.
InternalResolution ComputeInternalResolution(glm::ivec2 output, const RenderSettings& settings);

/// Left, right, bottom, top, near, far planes of a column-major view-projection, normalised.
FrustumPlaneSet FrustumPlanes(const glm::mat4& viewProjection);

/// False when the box lies wholly outside one of the planes.
bool BoxIntersectsPlanes(const FrustumPlaneSet& planes, glm::vec3 center, glm::vec3 halfExtents);

}  // namespace qv
