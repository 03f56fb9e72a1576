#pragma once
// Where a frame is seen from: the internal resolution, the TAA jitter sequence, the camera's
// matrices and frustum planes, gathered once per frame into a `FrameView` that every pass reads.
// GPU-free maths shared by both renderers; pure functions, any thread.
#include <array>
#include <cstdint>

#include <glm/mat4x4.hpp>
#include <glm/vec2.hpp>
#include <glm/vec3.hpp>
#include <glm/vec4.hpp>

namespace qv {

struct Camera;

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
/// max((1, 1), round(output x scale)), halves rounded away from zero; the render scale applies
/// only with TAA.
InternalResolution ComputeInternalResolution(glm::ivec2 output, bool taa, float renderScale);

/// Left, right, bottom, top, near, far planes of a column-major view-projection, normalised.
FrustumPlaneSet FrustumPlanes(const glm::mat4& viewProjection);

/// False when any element is NaN or infinite: such a matrix would put NaN into every pixel its
/// object covers.
bool FiniteMatrix(const glm::mat4& m);

/// False when the box lies wholly outside one of the planes.
bool BoxIntersectsPlanes(const FrustumPlaneSet& planes, glm::vec3 center, glm::vec3 halfExtents);

/// Values of one frame shared by its passes.
struct FrameView {
  glm::ivec2 output{0}, internal{0};
  bool taa = false, msaa = false, upscale = false;
  glm::vec2 jitter{0.0f};  // sub-pixel offset in internal pixels, each axis in [-0.5, 0.5)
  glm::mat4 projection{1.0f}, jitteredProjection{1.0f}, view{1.0f};
  glm::mat4 viewProj{1.0f};  // unjittered
  glm::mat4 jitteredViewProj{1.0f};
  glm::mat4 previousViewProj{1.0f};  // last frame's unjittered one, or this frame's after a cut
  FrustumPlaneSet planes{};          // of the jittered view-projection
  glm::vec3 cameraPosition{0.0f}, cameraForward{0.0f, 0.0f, -1.0f};
  bool orthographic = false;
  float nearPlane = 0.05f, farPlane = 1000.0f;
};

/// The anti-aliasing a frame is drawn with.
/// Which way the projection moves by the jitter offset. The two renderers' frames are written
/// for opposite shifts (each one's resolve undoes its own): OpenGL moves against the offset,
/// Vulkan, whose clip-space y runs down, along it.
enum class JitterShift : uint8_t { kAgainst, kAlong };

struct FrameAa {
  bool taa = false;
  bool msaa = false;
  JitterShift shift = JitterShift::kAgainst;
};

/// The view of a frame. With TAA the projection is shifted by one of eight Halton (2, 3) offsets,
/// chosen by `frameCounter` modulo 8; `previousViewProj` is null when the history is not valid
/// (first frame, resize, camera cut), and the frame then moves nothing on screen.
FrameView MakeFrameView(const Camera& camera, const InternalResolution& resolution, glm::ivec2 output, FrameAa aa,
                        uint64_t frameCounter, const glm::mat4* previousViewProj);

}  // namespace qv
