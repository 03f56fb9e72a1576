#pragma once
// The player's hands in VR: two procedurally built hands whose fingers curl with the trigger,
// grip and buttons, the glowing dot where the right controller points, and the items the body
// carried in its right hand moved into the right controller while VR runs.
#include <glm/gtc/quaternion.hpp>
#include <glm/vec3.hpp>
#include <memory>
#include <vector>

#include "scene/Entity.h"
#include "scene/Transform.h"

namespace qv {

class Mesh;
class PhysicsWorld;
class Scene;
struct Material;
struct PlayerBody;
struct GameContext;

/// The meshes and materials every level's hands share: made on first use and released by the
/// owner with the scene, before the renderer goes.
struct VrHandGeometry {
  std::shared_ptr<Mesh> palm[2];         // left, right
  std::shared_ptr<Mesh> segments[5][3];  // [finger][joint]
  std::shared_ptr<Material> handMaterial;
  std::shared_ptr<Mesh> dot;
  std::shared_ptr<Material> dotMaterial;

  void MakeOnce();
  void Release();
};

/// An item moved from the body's right hand into the controller.
struct VrHeldItem {
  Entity entity = kNullEntity;
  Transform local;  // its Transform under the body's hand
  glm::vec3 worldScale{1.0f};
};

/// The hands of the current level; level start rebuilds them.
struct VrHands {
  static constexpr float kRestingCurl = 0.15f;

  Entity root[2] = {kNullEntity, kNullEntity};  // left, right
  Entity joints[2][5][3] = {};
  float curl[2][5] = {};
  double lastPose[2] = {0.0, 0.0};  // s, window timer
  Entity dot = kNullEntity;
  std::vector<VrHeldItem> held;
  bool itemsMoved = false;
  /// The held items' materials, which the body's fading leaves fully visible.
  std::vector<Material*> heldMaterials;
  /// QV_FAKE_VR is set and no headset runs: the hands are posed in front of the camera.
  bool testMode = false;
};

/// Finger names in finger order.
inline constexpr const char* kVrFingerNames[5] = {"Index", "Middle", "Ring", "Little", "Thumb"};

/// Level start: forgets the last level's hands, then builds both hands and the dot (hidden)
/// when a headset session exists or `fakeVr` asks for the desktop test mode.
void SetUpVrHands(VrHands& hands, VrHandGeometry& geometry, Scene& scene, bool session, bool fakeVr);

/// Curls hand `h` (0 left, 1 right) toward trigger, squeeze and touching, at most 20 x dt of
/// the way each call, and shows or hides it (a script's hide wins).
void PoseVrFingers(VrHands& hands, Scene& scene, int h, float trigger, float squeeze, bool touching, bool show,
                   double now);

/// Where finger `finger` of hand `h` is rooted in the grip frame.
Transform VrFingerBase(int h, int finger);

/// The dot where the right controller points, or hidden when nothing may be aimed at.
void UpdateVrAimDot(VrHands& hands, Scene& scene, const PhysicsWorld& physics, const GameContext& context, bool paused,
                    const glm::vec3& cameraPosition);

/// The items under the body's right hand go to the right controller, the first time only.
void TakeItemsFromBody(VrHands& hands, Scene& scene, const PlayerBody& body);
/// The held items at the right grip, turned by `rotation` (the controller's) and 90 degrees
/// about X, at their recorded world size.
void HeldItemsFollow(VrHands& hands, Scene& scene, const PlayerBody& body, const glm::quat& rotation,
                     const glm::vec3& gripPosition);
/// VR stopped: the items go back under the body's hand as they were.
void ReturnItemsToBody(VrHands& hands, Scene& scene, const PlayerBody& body);

/// Both hands (fingers relaxed) and the dot hidden.
void HideVrHands(VrHands& hands, Scene& scene);

}  // namespace qv
