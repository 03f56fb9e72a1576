#pragma once
// Body ids: our own 32-bit numbers, a 16-bit slot index and a 15-bit sequence number. A freed
// slot's sequence is bumped, so an id held after its body was destroyed never names a newer body;
// a slot whose sequence would wrap is retired instead of reused. Ids stay below 2^31, so they fit
// the `int` body id that `PhysicsBody` stores (-1 = none).
#include <cstdint>
#include <vector>

namespace qv {

using BodyId = uint32_t;
inline constexpr BodyId kInvalidBodyId = 0xFFFFFFFFu;

class BodyIdAllocator {
 public:
  /// Most bodies that can exist at once.
  static constexpr uint32_t kMaxBodies = 65536;
  static constexpr uint32_t kIndexBits = 16;
  static constexpr uint32_t kMaxSequence = 0x7FFF;

  static uint32_t IndexOf(BodyId id) { return id & (kMaxBodies - 1); }
  static uint32_t SequenceOf(BodyId id) { return id >> kIndexBits; }

  /// A fresh id, or kInvalidBodyId when kMaxBodies ids are in use.
  BodyId Allocate();
  /// Frees a live id; anything else is ignored.
  void Release(BodyId id);
  bool IsLive(BodyId id) const;
  /// Number of live ids.
  uint32_t LiveCount() const { return live_; }
  /// Frees every id (sequences keep counting, so old ids stay stale).
  void ReleaseAll();

 private:
  struct Slot {
    uint32_t sequence = 0;
    bool live = false;
  };
  std::vector<Slot> slots_;
  std::vector<uint32_t> free_;
  uint32_t live_ = 0;
};

}  // namespace qv
