/*
 * Hands out body ids from a slot table that only grows, reusing the most recently freed slot
 * before adding one.
 */
#include "sim/BodyId.h"

namespace qv {

BodyId BodyIdAllocator::Allocate() {
  uint32_t index;
  if (!free_.empty()) {
    index = free_.back();
    free_.pop_back();
  } else if (slots_.size() < kMaxBodies) {
    index = static_cast<uint32_t>(slots_.size());
    slots_.emplace_back();
  } else {
    return kInvalidBodyId;
  }
  Slot& slot = slots_[index];
  slot.live = true;
  ++live_;
  // Slot 3 on its second use gives (1 << 16) | 3 = 65539.
  return (slot.sequence << kIndexBits) | index;
}

void BodyIdAllocator::Release(BodyId id) {
  // A second release would list the slot twice, and two later bodies would share one id.
  if (!IsLive(id)) return;
  Slot& slot = slots_[IndexOf(id)];
  slot.live = false;
  --live_;
  if (slot.sequence == kMaxSequence) return;  // retired: its next id would repeat an old one
  ++slot.sequence;
  free_.push_back(IndexOf(id));
}

bool BodyIdAllocator::IsLive(BodyId id) const {
  if (id == kInvalidBodyId) return false;
  const uint32_t index = IndexOf(id);
  return index < slots_.size() && slots_[index].live && slots_[index].sequence == SequenceOf(id);
}

void BodyIdAllocator::ReleaseAll() {
  for (uint32_t i = 0; i < slots_.size(); ++i) {
    // Release never resizes slots_, so the loop's bound holds.
    if (slots_[i].live) Release((slots_[i].sequence << kIndexBits) | i);
  }
}

}  // namespace qv
