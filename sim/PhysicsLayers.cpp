/*
 * Turns the layer tables into Bullet's collision bits: layer 0 gets group 1 and mask 2, layer 1
 * group 2 and mask 3, layer 2 group 4 and mask 0.
 */
#include "sim/PhysicsLayers.h"

namespace qv {

int CollisionGroupOf(ObjectLayer layer) { return 1 << layer; }

int CollisionMaskOf(ObjectLayer layer) {
  const BPLayerInterface layers;
  const ObjectVsBPFilter broadPhase;
  const ObjectPairFilter pairs;
  int mask = 0;
  for (ObjectLayer other = 0; other < kObjectLayerCount; ++other) {
    if (pairs.ShouldCollide(layer, other) && broadPhase.ShouldCollide(layer, layers.GetBroadPhaseLayer(other)) &&
        broadPhase.ShouldCollide(other, layers.GetBroadPhaseLayer(layer))) {
      mask |= CollisionGroupOf(other);
    }
  }
  return mask;
}

}  // namespace qv
