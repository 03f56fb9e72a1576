#pragma once
// Per-level settings, filled from the glTF scene's custom properties; every field has a default,
// so a level without properties gets these values.
#include <string>
#include <vector>

#include <glm/vec3.hpp>

namespace qv {

/// One streamed part of a level.
struct StreamCell {
  /// glTF path, resolved against the level's folder.
  std::string file;
  /// Bounds in engine coordinates.
  glm::vec3 min{0.0f};
  glm::vec3 max{0.0f};
};

struct WorldSettings {
  glm::vec3 skyZenith{0.22f, 0.42f, 0.78f};
  glm::vec3 skyHorizon{0.7f, 0.8f, 0.92f};
  glm::vec3 ground{0.3f, 0.27f, 0.24f};
  float ambient = 0.6f;
  float exposure = 1.0f;
  glm::vec3 gravity{0.0f, -9.81f, 0.0f};
  float bloom = 0.6f;
  float fogDensity = 0.004f;
  bool autoplayClips = true;
  std::string skyTexture;
  float skyStrength = 1.0f;
  bool physicalSky = false;
  float skyAir = 1.0f;
  float skyDust = 1.0f;
  float skyOzone = 1.0f;
  float skyAltitude = 0.0f;
  glm::vec3 sunDirection{0.0f};
  std::string lightmap;
  std::string lightProbes;
  bool volumetricFog = false;
  float fogHeight = 0.0f;
  float fogFalloff = 10.0f;
  float fogAnisotropy = 0.6f;
  float fogLamps = 1.0f;
  float fogDistance = 150.0f;
  bool autoExposure = false;
  float exposureBias = 0.0f;
  float exposureRange = 2.0f;
  bool depthOfField = false;
  float focusDistance = 0.0f;
  float fStop = 2.8f;
  float saturation = 1.0f;
  float contrast = 1.0f;
  float temperature = 6500.0f;  // kelvin
  float tint = 0.0f;
  float vignette = 0.35f;
  bool filmicToneMapping = true;
  std::string gradingLut;
  bool fixedCamera = false;
  glm::vec3 cameraPosition{0.0f};
  glm::vec3 cameraTarget{0.0f, 0.0f, -1.0f};
  /// 0 = perspective.
  float orthographicSize = 0.0f;
  bool playerEnabled = true;
  bool thirdPersonView = false;
  bool viewSwitchAllowed = true;
  std::vector<StreamCell> streamCells;
  float streamDistance = 150.0f;
  float cellSize = 64.0f;
};

}  // namespace qv
