#pragma once
// The lights of a frame as every pass sees them: the first sun of the scene, the list of point,
// spot and area lights whose range reaches the view (the records the light clusters upload), the
// local lights that may cast shadows, and the sky's lighting inputs.
//
// A light with a broken transform or colour (a non-finite position, a scale of 0 that leaves no
// direction, a colour x intensity that is negative or not finite) is left out: its range would be
// NaN, and NaN distances break the shadow candidates' sort. A bad sun lets the next sun light the
// scene.
#include <cstdint>
#include <vector>

#include <glm/vec3.hpp>

#include "render/frame/FrameView.h"
#include "render/frame/GpuLight.h"
#include "scene/Entity.h"

namespace qv {

class Scene;
struct WorldSettings;
enum class LightKind : std::uint8_t;

/// The first sun of the frame.
struct FrameSun {
  bool present = false;
  glm::vec3 direction{0.0f, -1.0f, 0.0f};  // the way the light travels
  glm::vec3 color{0.0f};                   // colour x intensity
  float angle = 0.0f;                      // angular diameter of the disk, radians
  bool castsShadows = false;
};

/// A local light that casts shadows, for the shadow atlas to choose from.
struct ShadowCandidate {
  Entity entity = kNullEntity;
  uint64_t lightIndex = 0;          // into FrameLights::list
  uint8_t spot = 0;                 // 1 spot (one tile), 0 point or area (six)
  float distanceMinusRange = 0.0f;  // camera to light, minus its range; metres
  float outerAngle = 0.0f;          // radians
};

struct FrameLights {
  FrameSun sun;
  /// Point, spot and area lights whose range box meets the view, in the scene view's order.
  std::vector<GpuLight> list;
  /// Lights of `list` that cast shadows while shadows are on, in list order.
  std::vector<ShadowCandidate> candidates;
  /// At least one area light is in the list: the lit passes use their area-light program.
  bool hasAreaLights = false;
  /// Lights in the frame: the list plus the sun.
  uint32_t count = 0;
  /// Towards the sun, unit; the sky draws its disk and the probes take their light from it.
  glm::vec3 skySunDirection{0.0f, 1.0f, 0.0f};
  glm::vec3 skySunColor{3.0f};
  /// The sky as seen (the sky pass, fog): gradient sky max(0.2, ambient) x 1.2; an image or the
  /// physical sky the level's sky strength (SkyFromMap).
  float skyIntensity = 1.0f;
  /// The sky as light (ambient and reflections): gradient sky the level's ambient; an image or the
  /// physical sky sky strength x ambient / 0.6.
  float iblIntensity = 1.0f;
};

struct FrameLightOptions {
  /// Radiant intensity at which a rangeless light's influence ends. At or below 0, or NaN (a
  /// script can set any number), 1e-6 is used.
  float lightCutoff = 0.003f;
  /// Off: no light is a shadow candidate.
  bool shadows = true;
};

/// The influence radius of a local light: its own range when above 0, else the distance at which
/// the inverse-square falloff of its brightest radiant channel reaches the cutoff, clamped to
/// 1..150 m.
float LightRange(float ownRange, glm::vec3 radiant, float lightCutoff);

/// The light record's type number (GpuLight::kPoint, kSpot, kArea), which the shaders compare;
/// the sun has no record and reads as a point.
float GpuLightType(LightKind kind);

/// The sky's values once the environment map of the frame is known: an image or the physical sky
/// takes the level's sky strength; the physical sky reddens the sun by `sunTransmittance`.
void SkyFromMap(FrameLights& lights, const WorldSettings& world, bool imageOrPhysical, bool physical,
                glm::vec3 sunTransmittance);

/// Reads the scene's Light + WorldTransform view and its WorldSettings for one view.
FrameLights GatherFrameLights(const Scene& scene, const FrustumPlaneSet& planes, glm::vec3 cameraPosition,
                              const FrameLightOptions& options);

}  // namespace qv
