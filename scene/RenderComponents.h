#pragma once
// Components the renderers draw: meshes, lights, particles, sprites, mirrors, morph targets and
// skins. Render resources (Mesh, Material, Texture) are shared between the scene, the
// renderers' caches and the ray-tracing scene: copying a component shares them, it never
// duplicates a resource. Lists and strings copy deeply. Angles are radians unless noted.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <glm/mat4x4.hpp>
#include <glm/vec2.hpp>
#include <glm/vec3.hpp>
#include <glm/vec4.hpp>

#include "scene/Entity.h"
#include "scene/Registry.h"

namespace qv {

class Mesh;
class Material;
class Texture;

struct MeshPart {
  std::shared_ptr<Mesh> mesh;
  /// Empty: the renderer's default material applies.
  std::shared_ptr<Material> material;
};

struct MeshLod {
  std::vector<MeshPart> parts;
  /// Compared with the object's projected screen size to choose a level.
  float screenThreshold = 0.25f;
};

struct MeshRenderer {
  /// One part per triangle primitive of the glTF mesh.
  std::vector<MeshPart> parts;
  /// Further levels of detail, largest screen threshold first (ties in any order).
  std::vector<MeshLod> lods;
  bool castShadows = true;
  bool visible = true;
  /// A script's show or hide sets visible and this flag to the opposite; code that shows or
  /// hides automatically (player body, VR hands) sets visible = wish && !hiddenByScript.
  bool hiddenByScript = false;

  /// Adds a level of detail where it keeps lods sorted, largest threshold first.
  void InsertLod(MeshLod lod) {
    auto at = std::upper_bound(lods.begin(), lods.end(), lod.screenThreshold,
                               [](float threshold, const MeshLod& other) { return threshold > other.screenThreshold; });
    lods.insert(at, std::move(lod));
  }
};

/// Sun is directional; an area light is a lit rectangle or disk (areaWidth, areaHeight).
enum class LightKind : std::uint8_t { Sun, Point, Spot, Area };

struct Light {
  LightKind type = LightKind::Point;
  glm::vec3 color{1.0f};  // linear
  /// glTF intensity, or the area light's power.
  float intensity = 1.0f;
  /// glTF range; 0 when none is given.
  float range = 0.0f;
  float innerAngle = 0.0f;    // spot cone
  float outerAngle = 0.785f;  // spot cone
  float areaWidth = 0.0f;
  float areaHeight = 0.0f;
  /// Angular diameter of the sun disk.
  float sunAngle = 0.0f;
  /// The area light is an ellipse instead of a rectangle.
  bool disk = false;
  bool castShadows = true;
};

// Four bytes each: the particle frame compares an emitter's settings byte by byte, and a
// narrower field would leave padding beside it that no assignment sets.
/// Where an emitter spawns particles: in its box, in a sphere or on a ring of its radius.
enum class EmitterShape : std::int32_t { Box, Sphere, Ring };
/// What a particle does at the emitter's floor.
enum class ParticleCollide : std::int32_t { None, Bounce, Die };

struct ParticleEmitter {
  float rate = 20.0f;  // particles per second
  /// Particles emitted once, at the first update.
  int burst = 0;
  float life = 2.0f;  // seconds
  float lifeRandom = 0.3f;
  float speed = 2.0f;
  float speedRandom = 0.3f;
  /// Half-angle of the emission cone about the emitter's up axis, degrees.
  float spread = 25.0f;
  /// Half extents of the local emission box.
  glm::vec3 box{0.0f};
  /// Factor applied to the level's gravity.
  float gravity = 0.0f;
  /// Velocity damping per second.
  float drag = 0.5f;
  glm::vec4 colorStart{1.0f, 0.8f, 0.4f, 1.0f};
  glm::vec4 colorEnd{1.0f, 0.2f, 0.0f, 0.0f};
  float sizeStart = 0.2f;
  float sizeEnd = 0.6f;
  float brightness = 1.0f;
  /// Additive blending, else sorted alpha blending.
  bool additive = true;
  /// -1 the renderer decides, 0 unlit, 1 lit by the scene's lights.
  int lit = -1;
  bool emitting = true;
  /// Cap of live and pending particles.
  int maxParticles = 2000;
  std::shared_ptr<Texture> texture;
  EmitterShape shape = EmitterShape::Box;
  /// Sphere or ring radius.
  float radius = 0.0f;
  /// Colour over the particle's life; used instead of colorStart/colorEnd when not empty.
  std::vector<glm::vec4> colorCurve;
  std::vector<float> sizeCurve;
  /// Turbulence acceleration (m/s²) and the size of its field (m).
  float noise = 0.0f;
  float noiseScale = 1.0f;
  /// Acceleration about the emitter's up axis and toward its origin (m/s²).
  float vortex = 0.0f;
  float attract = 0.0f;
  ParticleCollide collide = ParticleCollide::None;
  /// Floor height for collisions.
  float floor = 0.0f;
  float bounce = 0.3f;
  float friction = 0.2f;
  int flipbookColumns = 1;
  int flipbookRows = 1;
  /// Frames per second; 0 plays the whole flipbook once over the particle's life.
  float flipbookFps = 0.0f;
  /// Seconds of motion along which a particle is stretched.
  float stretch = 0.0f;
  /// Name of another emitter whose dying (or hitting) particles trigger bursts here.
  std::string burstFrom;
  int burstCount = 8;
  bool burstOnHit = false;

  // Emission state (runtime). The scene's emitter update fills the pending count; the renderer
  // that spawns the particles sets pendingCount and pendingTime back to 0. These fields are
  // written every frame through the pool's unnoted access (kUnnotedState below), so the pool's
  // change stamp changes only when a setting above does; everything else writes them as usual.
  /// Particles waiting to be spawned, never above maxParticles.
  int pendingCount = 0;
  /// Seconds of emission updates since the renderer last took the pending particles.
  float pendingTime = 0.0f;
  /// Particles alive on the GPU, written back by the renderer.
  int liveCount = 0;
  /// Fraction of a particle left over from rate x dt, carried to the next update.
  float rateCarry = 0.0f;
  /// The one-time burst has been added.
  bool burstDone = false;
};

/// pendingCount, pendingTime, liveCount, rateCarry and burstDone: the particle frame skips its
/// check of every emitter's settings while the pool's stamp stays.
template <>
inline constexpr bool kUnnotedState<ParticleEmitter> = true;

struct Sprite {
  std::shared_ptr<Texture> image;
  glm::ivec2 imageSize{1, 1};  // pixels
  glm::vec2 size{1.0f, 1.0f};  // world width and height
  /// Offset of the quad's centre.
  glm::vec3 center{0.0f};
  /// Local directions of the quad's width and height.
  glm::vec3 rightAxis{1.0f, 0.0f, 0.0f};
  glm::vec3 upAxis{0.0f, 1.0f, 0.0f};
  glm::vec4 color{1.0f};  // tint
  float brightness = 1.0f;
  /// Columns and rows of the sheet.
  glm::ivec2 grid{1, 1};
  int firstFrame = 0;  // counted from 0
  int currentFrame = 0;
  int frameCount = 1;
  /// 0 = no animation.
  float fps = 0.0f;
  bool loop = true;
  bool playing = true;
  /// Runtime: seconds since the frame range started (a looping sprite keeps it within one
  /// cycle).
  float frameTime = 0.0f;
  bool flipX = false;
  bool flipY = false;
  int layer = 0;
  int order = 0;
  bool pixelated = false;
  bool lit = false;
  bool cutout = false;
  bool visible = true;
};

/// A planar mirror, in the entity's local space.
struct Mirror {
  glm::vec3 normal{0.0f, 0.0f, 1.0f};
  glm::vec3 point{0.0f};
};

struct MorphWeights {
  /// The node's glTF weights, else the mesh's, zero-filled to the number of morph targets;
  /// playing clips write their weights here.
  std::vector<float> defaults;
  /// Set by scripts, winning over the defaults; NaN = not set.
  std::vector<float> overrides;
  std::vector<std::string> targetNames;

  /// The override when one is set and not NaN, else the default, else 0.
  float Weight(std::size_t i) const {
    if (i < overrides.size() && !std::isnan(overrides[i])) return overrides[i];
    return i < defaults.size() ? defaults[i] : 0.0f;
  }
};

struct Skin {
  /// One per joint of the glTF skin, in its order; null for a joint that made no entity.
  std::vector<Entity> joints;
  /// Column-major, one per joint.
  std::vector<glm::mat4> inverseBindMatrices;
};

/// The materials an entity's mesh parts had before a script first gave it its own copies: the
/// MeshRenderer parts, then each MeshLod's parts in order. Only scripts create it.
struct MaterialOverride {
  std::vector<std::shared_ptr<Material>> savedMaterials;
};

}  // namespace qv
