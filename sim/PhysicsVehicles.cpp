// The physics world's vehicles: making them from a level's `Vehicle` entities, feeding them the
// driver's input before each fixed step, writing their wheels back into the wheel entities, and
// reporting their state.
#include <glm/gtc/matrix_transform.hpp>
#include <glm/gtc/type_ptr.hpp>

#include <algorithm>
#include <cmath>

#include "app/core/Log.h"
#include "render/core/Mesh.h"
#include "scene/Scene.h"
#include "sim/BulletMath.h"
#include "sim/PhysicsWorld.h"
#include "sim/PhysicsWorldImpl.h"
#include "sim/Vehicle.h"

namespace qv {
namespace {

constexpr float kDegreesToRadians = 0.017453292f;

/// The vehicle's settings with every value that is not a finite number replaced by its default
/// (logged), so that nothing of the kind reaches the simulation.
Vehicle FiniteSettings(const Vehicle& vehicle, const char* name) {
  const Vehicle defaults;
  Vehicle result = vehicle;
  struct Field {
    float Vehicle::*member;
    const char* label;
  };
  // A setting that is missing from this table reaches the simulation unchecked.
  static constexpr Field kFields[] = {{&Vehicle::engineTorque, "engine torque"},
                                      {&Vehicle::maxRpm, "maximum rpm"},
                                      {&Vehicle::steeringAngle, "steering angle"},
                                      {&Vehicle::suspension, "suspension"},
                                      {&Vehicle::stiffness, "stiffness"},
                                      {&Vehicle::damping, "damping"},
                                      {&Vehicle::grip, "grip"}};
  for (const Field& field : kFields) {
    if (std::isfinite(result.*field.member)) continue;
    Log(kLogWarn, "Vehicle '%s': its %s is not a finite number; using %g", name, field.label,
        static_cast<double>(defaults.*field.member));
    result.*field.member = defaults.*field.member;
  }
  return result;
}

/// A wheel child measured in the vehicle frame `toVehicle`; false when its pose or mesh is not
/// made of finite numbers.
bool MeasureWheel(const Scene& scene, Entity entity, const glm::mat4& toVehicle, WheelRecord& wheel) {
  const glm::mat4 world = scene.WorldMatrix(entity);
  wheel.entity = entity;
  wheel.position = glm::vec3(toVehicle * world[3]);
  wheel.scale = ScaleFromMatrix(world);
  if (const MeshRenderer* renderer = scene.registry.TryGet<MeshRenderer>(entity)) {
    // The bounds start inverted, so the first corner replaces both ends.
    glm::vec3 low(1e30f), high(-1e30f);
    for (const MeshPart& part : renderer->parts) {
      // A mesh without vertices has no bounds to measure.
      if (!part.mesh || part.mesh->Vertices().empty()) continue;
      for (const glm::vec3& corner : {part.mesh->BoundsMin(), part.mesh->BoundsMax()}) {
        low = glm::min(low, corner);
        high = glm::max(high, corner);
      }
    }
    // Still inverted when no part had vertices; the wheel then keeps its pivot position and the
    // record's initial radius and width.
    if (high.x >= low.x) {
      const glm::vec3 size = high - low;
      // The axle runs along the mesh's x axis. A mesh of size (0.2, 0.6, 0.6) at scale 1 gives a
      // radius of 0.3 and a width of 0.2.
      wheel.radius = 0.5f * std::max(size.z * wheel.scale.z, size.y * wheel.scale.y);
      wheel.width = size.x * wheel.scale.x;
      // The centre of the mesh replaces the pivot, which may lie elsewhere.
      wheel.position = glm::vec3(toVehicle * world * glm::vec4(0.5f * (low + high), 1.0f));
    }
  }
  return IsFinite(wheel.position) && IsFinite(wheel.scale) && std::isfinite(wheel.radius) && std::isfinite(wheel.width);
}

glm::mat4 ToMatrix(const btTransform& transform) {
  glm::mat4 matrix;
  transform.getOpenGLMatrix(glm::value_ptr(matrix));
  return matrix;
}

/// A driver input clamped to its range; false (and 0) when it is not a number.
bool ClampInput(float value, float low, float& out) {
  // NaN is tested first because std::clamp would pass it straight through.
  out = std::isnan(value) ? 0.0f : std::clamp(value, low, 1.0f);
  return !std::isnan(value);
}

}  // namespace

// Needs the entity's Dynamic body to exist already. The wheels are measured, sorted and split into
// front and rear, then the settings are built from them. Any early return leaves the entity
// without a vehicle, since the world and the vehicle list are touched only at the end.
void PhysicsWorld::CreateVehicle(Scene& scene, Entity entity) {
  const Vehicle* component = scene.registry.TryGet<Vehicle>(entity);
  if (!component) return;
  const char* name = NameOf(scene, entity);
  const BodyRecord* body = FindBody(entity);
  if (!body || body->kind != BodyType::Dynamic) {
    Log(kLogWarn, "Vehicle '%s' needs a Dynamic body", name);
    return;
  }
  const Vehicle vehicle = FiniteSettings(*component, name);

  const Transform* transform = scene.registry.TryGet<Transform>(entity);
  const Transform pose = transform ? *transform : Transform{};
  // The scale is left out, so wheel offsets keep their full size in the body's frame.
  const glm::mat4 toVehicle =
      glm::inverse(glm::translate(glm::mat4(1.0f), pose.position) * glm::mat4_cast(pose.rotation));

  std::vector<WheelRecord> wheels;
  for (Entity child : scene.registry.View<Wheel, Parent>()) {
    // Only direct children count; a wheel nested deeper is not found.
    if (scene.registry.Get<Parent>(child).entity != entity) continue;
    WheelRecord wheel;
    if (!MeasureWheel(scene, child, toVehicle, wheel)) {
      Log(kLogWarn, "Vehicle '%s': wheel '%s' has a pose or mesh that is not a finite number; it is left out", name,
          NameOf(scene, child));
      continue;
    }
    wheels.push_back(wheel);
  }
  if (wheels.size() < 2) {
    Log(kLogWarn, "Vehicle '%s' has %zu wheels (tick Wheel on its wheel children)", name, wheels.size());
    return;
  }
  // Must come before any index is taken: the front and rear groups, the wheel settings and the
  // record's wheel lists all share this order.
  SortWheels(wheels);

  // Wheels ahead of the mean are the steering front group; the rest are the rear group.
  float meanZ = 0.0f;
  // Forward is -z, so front wheels have the smaller z. With z at -1.2, -1.2, 1.3 and 1.3 the mean
  // is 0.05, which makes wheels 0 and 1 the front group and 2 and 3 the rear. A wheel exactly on
  // the mean counts as rear.
  for (const WheelRecord& wheel : wheels) meanZ += wheel.position.z / static_cast<float>(wheels.size());
  std::vector<int> front, rear;
  for (int i = 0; i < static_cast<int>(wheels.size()); ++i) (wheels[i].position.z < meanZ ? front : rear).push_back(i);

  VehicleConstraintSettings settings;
  settings.up = glm::vec3(0.0f, 1.0f, 0.0f);
  settings.forward = glm::vec3(0.0f, 0.0f, -1.0f);
  settings.maxPitchRollAngle = kMaxVehiclePitchRoll;
  settings.engine.maxTorque = vehicle.engineTorque;
  settings.engine.maxRpm = std::max(kMinEngineMaxRpm, vehicle.maxRpm);
  // With a maximum of 6000 rpm the gearbox shifts up at 5100 and down at 2400. The wide gap keeps
  // a shift from triggering its opposite at once.
  settings.transmission.shiftUpRpm = 0.85f * settings.engine.maxRpm;
  settings.transmission.shiftDownRpm = 0.4f * settings.engine.maxRpm;
  settings.transmission.switchTime = 0.2f;
  settings.transmission.clutchReleaseTime = 0.15f;
  settings.transmission.switchLatency = 0.3f;

  const float maxLength = std::max(0.05f, vehicle.suspension);
  // The setting is in degrees and the constraint gets radians; a negative angle becomes 0 and does
  // not reverse the steering.
  const float steering = std::clamp(vehicle.steeringAngle, 0.0f, kMaxSteeringAngle) * kDegreesToRadians;
  for (int i = 0; i < static_cast<int>(wheels.size()); ++i) {
    const bool isFront = std::find(front.begin(), front.end(), i) != front.end();
    VehicleWheelSettings wheel;
    // The mount sits half the travel above the modelled wheel, so the modelled pose is mid-travel:
    // with a length of 0.4 the mount is 0.2 higher, leaving 0.2 of movement each way.
    wheel.position = wheels[i].position + glm::vec3(0.0f, 0.5f * maxLength, 0.0f);
    wheel.suspensionDirection = glm::vec3(0.0f, -1.0f, 0.0f);
    wheel.steeringAxis = glm::vec3(0.0f, 1.0f, 0.0f);
    wheel.wheelUp = glm::vec3(0.0f, 1.0f, 0.0f);
    wheel.wheelForward = glm::vec3(0.0f, 0.0f, -1.0f);
    wheel.suspensionMinLength = 0.0f;
    wheel.suspensionMaxLength = maxLength;
    wheel.suspensionFrequency = std::max(0.1f, vehicle.stiffness);
    wheel.suspensionDamping = std::max(0.0f, vehicle.damping);
    // The floors here and below keep a flat or tiny mesh from giving a wheel of no size.
    wheel.radius = std::max(0.05f, wheels[i].radius);
    wheel.width = std::max(0.02f, wheels[i].width);
    wheel.maxSteerAngle = isFront ? steering : 0.0f;
    // The hand brake acts on rear wheels only, as steering acts on front wheels only.
    wheel.maxHandBrakeTorque = isFront ? 0.0f : kRearHandBrakeTorque;
    settings.wheels.push_back(wheel);
  }

  if (vehicle.fourWheelDrive) {
    AddDifferential(settings, front, 0.5f);
    AddDifferential(settings, rear, 0.5f);
  } else {
    // Two-wheel drive prefers the rear, but a lone rear wheel hands the drive to the front group,
    // as on a three-wheeler with two wheels in front.
    AddDifferential(settings, rear.size() >= 2 ? rear : front, 1.0f);
  }
  // Each bar joins the first and last wheel of its group; a single wheel has no partner and gets
  // none.
  for (const std::vector<int>* group : {&front, &rear}) {
    if (group->size() < 2) continue;
    settings.antiRollBars.push_back({group->front(), group->back(), kAntiRollBarStiffness});
  }

  BodySlot* slot = impl_->Slot(body->bodyId);
  if (!slot) return;
  // Made for the first vehicle and shared by the later ones.
  if (!impl_->vehicleTester) impl_->vehicleTester = std::make_shared<WheelCollisionTester>(kLayerMoving, 0.1f);
  auto constraint =
      std::make_shared<VehicleConstraint>(*slot->body, slot->centreOfMass, std::move(settings), impl_->vehicleTester);
  // One float with two holders: the tyre rule reads it and ApplyVehicleInputs writes it through
  // the record, so the rule need not be set again when the input changes.
  auto handBrake = std::make_shared<float>(0.0f);
  VehicleTireImpulse tire;
  tire.grip = std::max(0.0f, vehicle.grip);
  tire.handBrake = handBrake;
  tire.rearWheels.insert(rear.begin(), rear.end());
  constraint->SetTireMaxImpulse(tire);
  // Bullet keeps only the raw pointer and does not own the action. The record's shared pointer
  // keeps it alive, and its address stays the same when the record moves within the list.
  impl_->physicsSystem->addAction(constraint.get());

  VehicleRecord record;
  record.entity = entity;
  record.constraint = std::move(constraint);
  for (const WheelRecord& wheel : wheels) {
    record.wheelEntities.push_back(wheel.entity);
    // The scale is kept because the rigid transforms WriteWheelPoses gets back carry none.
    record.wheelScales.push_back(wheel.scale);
  }
  record.handBrake = std::move(handBrake);
  // Tells whether the action is registered with the world; SetVehicleActive and RemoveVehicles
  // rely on it to add and remove the action once.
  record.active = true;
  impl_->vehicles.push_back(std::move(record));
}

// Runs once per fixed step and reads the component afresh, so an input holds until someone changes
// it.
void PhysicsWorld::ApplyVehicleInputs(Scene& scene) {
  for (VehicleRecord& record : impl_->vehicles) {
    if (!record.active || !scene.registry.Valid(record.entity)) continue;
    const Vehicle* vehicle = scene.registry.TryGet<Vehicle>(record.entity);
    if (!vehicle) continue;
    VehicleInput input;
    // The single & is deliberate: all four calls must run to fill the input, while && would stop
    // at the first NaN and skip the rest.
    const bool numbers =
        ClampInput(vehicle->forward, -1.0f, input.forward) & ClampInput(vehicle->right, -1.0f, input.right) &
        ClampInput(vehicle->brake, 0.0f, input.brake) & ClampInput(vehicle->handBrake, 0.0f, input.handBrake);
    // Logged once per vehicle, since a lasting NaN would otherwise fill the log at every step.
    if (!numbers && !record.badInputLogged) {
      Log(kLogWarn, "Vehicle '%s': a driver input is not a number; it counts as 0", NameOf(scene, record.entity));
      record.badInputLogged = true;
    }
    record.constraint->SetInput(input);
    // The tyre rule limits the hand brake itself; only a NaN is kept from it.
    *record.handBrake = std::isnan(vehicle->handBrake) ? 0.0f : vehicle->handBrake;
    // Only a non-zero input wakes the body, so a parked vehicle can fall asleep.
    if (input.forward != 0.0f || input.right != 0.0f || input.brake != 0.0f || input.handBrake != 0.0f) {
      record.constraint->Body().activate(true);
    }
  }
}

// Runs after the frame's steps and rewrites each wheel's transform relative to the vehicle entity.
void PhysicsWorld::WriteWheelPoses(Scene& scene) {
  Registry& registry = scene.registry;
  for (const VehicleRecord& record : impl_->vehicles) {
    if (!record.active || !registry.Valid(record.entity)) continue;
    const BodyRecord* body = FindBody(record.entity);
    const BodySlot* slot = body ? impl_->Slot(body->bodyId) : nullptr;
    if (!slot) continue;
    // Uses the body's own pose, not the interpolated one WriteInterpolatedPoses gave the entity,
    // so that the parent frame matches the simulated body the wheels hang on.
    const BodyPose pose = Impl::PoseOf(*slot);
    const Transform* vehicleTransform = registry.TryGet<Transform>(record.entity);
    const glm::vec3 scale = vehicleTransform ? vehicleTransform->scale : glm::vec3(1.0f);
    // The vehicle's scale is part of the inverse because the parent applies it again: at scale 2,
    // a wheel 1 unit away gets a local offset of 0.5.
    const glm::mat4 toParent = glm::inverse(Transform{pose.position, pose.rotation, scale}.Matrix());
    for (size_t i = 0; i < record.wheelEntities.size(); ++i) {
      const Entity wheel = record.wheelEntities[i];
      if (!registry.Valid(wheel)) continue;
      Transform* transform = registry.TryGet<Transform>(wheel);
      if (!transform) continue;
      // The index matches because the wheel entities were stored in the order of the settings. The
      // axes name x as the axle and y as up, as MeasureWheel assumes.
      const btTransform world =
          record.constraint->WheelWorldTransform(static_cast<int>(i), btVector3(1, 0, 0), btVector3(0, 1, 0));
      // The scale stands on the right so that it acts along the wheel's own axes before the
      // rotation.
      const glm::mat4 matrix = ToMatrix(world) * glm::scale(glm::mat4(1.0f), record.wheelScales[i]);
      *transform = TransformFromMatrix(toParent * matrix);
    }
  }
}

VehicleTelemetry PhysicsWorld::VehicleStatus(Entity entity) const {
  VehicleTelemetry telemetry;
  const auto it = std::find_if(impl_->vehicles.begin(), impl_->vehicles.end(),
                               [&](const VehicleRecord& record) { return record.entity == entity; });
  // An entity without a vehicle gets the default telemetry, so callers must look at the valid flag
  // first.
  if (it == impl_->vehicles.end()) return telemetry;
  const VehicleConstraint& vehicle = *it->constraint;
  const btRigidBody& body = vehicle.Body();
  telemetry.valid = true;
  // Signed speed along the body's forward axis: an unrotated body moving at (0, 0, -10) reads 10,
  // reversing reads negative, and sideways sliding adds nothing.
  telemetry.speed = body.getLinearVelocity().dot(body.getWorldTransform().getBasis() * btVector3(0, 0, -1));
  telemetry.rpm = vehicle.EngineRpm();
  telemetry.gear = vehicle.Gear();
  telemetry.wheelCount = vehicle.WheelCount();
  for (int i = 0; i < vehicle.WheelCount(); ++i) {
    // A wheel counts only while the body it touches still exists, so an id left from a removed
    // body is not taken for ground.
    if (impl_->ids.IsLive(vehicle.Wheel(i).contactBody)) ++telemetry.wheelsOnGround;
  }
  return telemetry;
}

// A null entity removes every vehicle; any other removes only its own.
void PhysicsWorld::Impl::RemoveVehicles(Entity entity) {
  std::erase_if(vehicles, [&](const VehicleRecord& record) {
    if (entity != kNullEntity && record.entity != entity) return false;
    // The action must leave the world before the record is erased, or Bullet could be left with a
    // pointer to a destroyed constraint. An inactive vehicle was already taken out by
    // SetVehicleActive.
    if (record.active && physicsSystem) physicsSystem->removeAction(record.constraint.get());
    return true;
  });
}

// Takes a vehicle out of the simulation while MakeKinematic holds its body, and RestoreDynamic
// puts it back with its constraint intact.
void PhysicsWorld::Impl::SetVehicleActive(Entity entity, bool active) {
  for (VehicleRecord& record : vehicles) {
    // Skipping a record already in the wanted state keeps an action from being registered twice.
    // Without a world the flag stays unchanged as well.
    if (record.entity != entity || record.active == active || !physicsSystem) continue;
    if (active) {
      physicsSystem->addAction(record.constraint.get());
    } else {
      physicsSystem->removeAction(record.constraint.get());
    }
    record.active = active;
  }
}

}  // namespace qv
