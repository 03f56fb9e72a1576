#pragma once
// The layer scheme of the physics world and the filters that read it.
//
// Every body sits on one of three object layers; the broad phase groups them into two layers.
// The two tables below decide which pairs may ever touch. On Bullet they become each body's
// collision group and mask (CollisionGroupOf / CollisionMaskOf), and the world's dispatcher asks
// ObjectPairFilter again so that a pair that can never interact makes no contact at all.
//
// Object layer against broad-phase layer:      Object layer pairs (symmetric):
//            "Static"  "Moving"                      0    1    2
//   0         no        yes                     0    no   yes  no
//   1         yes       yes                     1    yes  yes  no
//   2         no        no                      2    no   no   no
#include <cstdint>

#include "sim/BodyId.h"

namespace qv {

using ObjectLayer = uint16_t;
using BroadPhaseLayer = uint8_t;

/// Static bodies and static triggers.
inline constexpr ObjectLayer kLayerNonMoving = 0;
/// Dynamic and kinematic bodies, kinematic triggers, the character's inner body.
inline constexpr ObjectLayer kLayerMoving = 1;
/// Kinematic bodies that follow a skin joint: they collide with nothing.
inline constexpr ObjectLayer kLayerNoCollision = 2;
inline constexpr int kObjectLayerCount = 3;

inline constexpr BroadPhaseLayer kBroadPhaseStatic = 0;
inline constexpr BroadPhaseLayer kBroadPhaseMoving = 1;

/// Maps object layers to broad-phase layers.
class BPLayerInterface {
 public:
  virtual ~BPLayerInterface() = default;
  unsigned GetNumBroadPhaseLayers() const { return 2; }
  BroadPhaseLayer GetBroadPhaseLayer(ObjectLayer layer) const {
    return layer == kLayerNonMoving ? kBroadPhaseStatic : kBroadPhaseMoving;
  }
  const char* GetBroadPhaseLayerName(BroadPhaseLayer layer) const {
    return layer == kBroadPhaseStatic ? "Static" : "Moving";
  }
};

/// May a body of this object layer meet anything in that broad-phase layer?
class ObjectVsBPFilter {
 public:
  virtual ~ObjectVsBPFilter() = default;
  bool ShouldCollide(ObjectLayer layer, BroadPhaseLayer broadPhase) const {
    if (layer == kLayerNoCollision) return false;
    if (layer == kLayerMoving) return true;
    return broadPhase == kBroadPhaseMoving;
  }
};

/// May bodies of these two object layers touch?
class ObjectPairFilter {
 public:
  virtual ~ObjectPairFilter() = default;
  bool ShouldCollide(ObjectLayer a, ObjectLayer b) const {
    if (a == kLayerNoCollision || b == kLayerNoCollision) return false;
    return a == kLayerMoving || b == kLayerMoving;
  }
};

/// Bullet collision group of a layer: one bit per object layer.
int CollisionGroupOf(ObjectLayer layer);
/// Bullet collision mask of a layer: the groups of every layer both tables let it meet. Bullet
/// pairs two bodies when each one's group is in the other's mask, which reproduces the tables.
int CollisionMaskOf(ObjectLayer layer);

/// Lets queries see only solid bodies, optionally skipping up to two bodies (the querying body
/// itself, the held body...). Set the ids before the query that uses it.
class SolidFilter {
 public:
  virtual ~SolidFilter() = default;
  BodyId ignoredA = kInvalidBodyId;
  BodyId ignoredB = kInvalidBodyId;
  bool ShouldCollide(BodyId body) const { return body != ignoredA && body != ignoredB; }
  bool ShouldCollideLocked(bool isSensor) const { return !isSensor; }
};

/// Lets a query see sensors only (the character's trigger overlap test).
class SensorOnlyFilter {
 public:
  virtual ~SensorOnlyFilter() = default;
  bool ShouldCollide(BodyId) const { return true; }
  bool ShouldCollideLocked(bool isSensor) const { return isSensor; }
};

}  // namespace qv
