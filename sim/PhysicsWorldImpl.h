#pragma once
// The inside of PhysicsWorld: the Bullet world, the bodies and the listener. Only sim/ and its
// tests include this.
#include <btBulletDynamicsCommon.h>

#include <memory>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "sim/BodyId.h"
#include "sim/CharacterBody.h"
#include "sim/ColliderShape.h"
#include "sim/PhysicsLayers.h"
#include "sim/PhysicsWorld.h"
#include "sim/SensorListener.h"
#include "sim/Vehicle.h"

namespace qv {

/// The entity's name for log lines ("(unnamed)" without one).
const char* NameOf(const Scene& scene, Entity entity);

/// Jolt-style damping c (velocity shrinks by c x dt each step) as Bullet's per-second factor d
/// (velocity scales by (1 - d)^dt), equal over one fixed step.
float BulletDamping(float damping, float step = kFixedStep);

/// Linear and angular damping of every body (1/s, the velocity lost per second at small dt).
inline constexpr float kBodyDamping = 0.05f;
/// Speeds are clamped to these after every fixed step (m/s, rad/s).
inline constexpr float kMaxLinearSpeed = 500.0f;
inline constexpr float kMaxAngularSpeed = 47.12389f;

/// Skips pairs that can never interact before Bullet builds contacts for them: pairs the layer
/// tables refuse, two sensors, and two bodies that impulses cannot move unless one is a trigger.
class LayerDispatcher final : public btCollisionDispatcher {
 public:
  LayerDispatcher(btCollisionConfiguration* configuration, const ObjectPairFilter& pairs)
      : btCollisionDispatcher(configuration), pairs_(pairs) {}
  bool needsCollision(const btCollisionObject* a, const btCollisionObject* b) override;

 private:
  const ObjectPairFilter& pairs_;
};

/// One body and everything it refers to.
struct BodySlot {
  BodyId id = kInvalidBodyId;
  std::unique_ptr<btRigidBody> body;
  std::unique_ptr<ColliderShape> collider;
  /// Where the body origin lies in the entity's frame (m): the centre of mass of a dynamic
  /// body, else 0. Entity pose = body pose shifted back by it.
  glm::vec3 centreOfMass{0.0f};
  ObjectLayer layer = kLayerNonMoving;
  MotionType motion = MotionType::kStatic;
  /// A dynamic body's mass (kg), kept while the network makes it kinematic.
  float mass = 0.0f;
};

/// The engine's pose of a body: position and rotation of its entity.
struct BodyPose {
  glm::vec3 position{0.0f};
  glm::quat rotation{1.0f, 0.0f, 0.0f, 0.0f};
};

/// Everything a body is made from, decided from the entity's components.
struct BodyDesc {
  std::unique_ptr<ColliderShape> collider;
  BodyPose pose;
  MotionType motion = MotionType::kStatic;
  ObjectLayer layer = kLayerNonMoving;
  bool sensor = false;
  /// kg; used by dynamic bodies only.
  float mass = 1.0f;
  float friction = 0.6f;
  float restitution = 0.1f;
  Lock2D lock2d = Lock2D::None;
};

/// What PlanBody decided for one entity; the collider is built from mesh or sprite and scale.
struct BodyPlan {
  Entity entity = kNullEntity;
  BodyType kind = BodyType::Static;
  BodyShape shape = BodyShape::Box;
  bool animated = false;
  Transform world;
  glm::vec3 scale{1.0f};
  const MeshRenderer* mesh = nullptr;
  const Sprite* sprite = nullptr;
};

/// Bullet's per-axis factors for a lock2d mode: 1 lets the body move or turn along an axis.
struct DegreesOfFreedom {
  glm::vec3 linear{1.0f};
  glm::vec3 angular{1.0f};
};
DegreesOfFreedom DegreesOfFreedomOf(Lock2D lock2d);

struct PhysicsWorld::Impl {
  Impl();
  ~Impl();

  // Bullet as packaged here is single-threaded and allocates per step on its own: there is no
  // job system or temporary allocator to keep, and it has no trace output to hook. In their
  // place the world keeps the parts of a Bullet world that outlive a level. The body limit is
  // our own id counter (BodyIdAllocator::kMaxBodies).
  BPLayerInterface layerInterface;
  ObjectVsBPFilter objectVsBPFilter;
  ObjectPairFilter objectPairFilter;
  SensorListener listener;
  std::unique_ptr<btDefaultCollisionConfiguration> collisionConfiguration;
  std::unique_ptr<btSequentialImpulseConstraintSolver> solver;
  // The per-level parts, made by CreateSystem: null until the first Build.
  std::unique_ptr<LayerDispatcher> dispatcher;
  std::unique_ptr<btBroadphaseInterface> broadphase;
  std::unique_ptr<btDiscreteDynamicsWorld> physicsSystem;
  /// Bodies by id; our own counter keeps the body limit.
  BodyIdAllocator ids;
  std::vector<BodySlot> slots;

  std::unordered_map<Entity, BodyRecord> bodies;
  std::unordered_map<BodyId, Entity> bodyEntities;
  std::unordered_set<BodyId> characterSensors;
  std::vector<TriggerEvent> triggerEvents;
  std::vector<ImpactEvent> impactEvents;
  float accumulator = 0.0f;
  glm::vec3 gravity{0.0f, -9.81f, 0.0f};

  // The player's character (PhysicsCharacter.cpp).
  /// Null when there is none; its inner body's id comes from `ids`.
  std::unique_ptr<CharacterBody> character;
  /// The stance in force: the crouching capsule when true.
  bool crouching = false;
  /// The entity that owns the character: the `other` of its trigger events.
  Entity playerEntity = kNullEntity;
  /// Feet after the previous and after the latest fixed step (m).
  glm::vec3 characterPrevPosition{0.0f};
  glm::vec3 characterPosition{0.0f};
  /// Releases the character and its inner body's id; no trigger leave events.
  void ReleaseCharacter();

  // Vehicles (PhysicsVehicles.cpp).
  std::vector<VehicleRecord> vehicles;
  /// Finds the ground under every vehicle's wheels; made with the first vehicle.
  std::shared_ptr<WheelCollisionTester> vehicleTester;
  /// Takes the entity's vehicles (every vehicle for a null entity) out of the world and forgets
  /// them, keeping the others' order.
  void RemoveVehicles(Entity entity);
  /// Puts the entity's vehicles into the world or takes them out, keeping them.
  void SetVehicleActive(Entity entity, bool active);

  /// Makes a body (not added to the world); kInvalidBodyId when the body limit is reached.
  BodyId MakeBody(BodyDesc desc);
  /// Scales a dynamic body's mass properties to `mass` and applies a lock2d mode, zeroing the
  /// velocity along what it locks.
  static void ApplyMassAndLock(BodySlot& slot, float mass, Lock2D lock2d);
  /// One fixed step of the Bullet world, speeds clamped after it.
  void SimulateFixedStep();
  /// Turns the listener's raw records into events (under its mutex).
  void DrainListener();

  /// Switches a body in the world between dynamic and kinematic, keeping its pose and its
  /// movement limits; it stands still and awake afterwards.
  void SetMotion(BodySlot& slot, MotionType motion);

  /// Replaces the Bullet world with an empty one.
  void CreateSystem(const glm::vec3& levelGravity);
  /// The live slot of an id, or null.
  BodySlot* Slot(BodyId id);
  const BodySlot* Slot(BodyId id) const { return const_cast<Impl*>(this)->Slot(id); }
  /// Takes a body out of the world when it is in it, destroys it and frees its id.
  void DestroyBody(BodyId id);
  void AddToWorld(BodySlot& slot);
  void RemoveFromWorld(BodySlot& slot);

  static BodyPose PoseOf(const BodySlot& slot);
  static void SetPose(BodySlot& slot, const BodyPose& pose);
  /// Puts a body somewhere else at once and wakes it, with every body whose box touches its
  /// box at the place it left or the place it arrives at.
  void Teleport(BodySlot& slot, const BodyPose& pose);
};

}  // namespace qv
