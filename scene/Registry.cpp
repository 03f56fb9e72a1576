/*
 * Hands out and takes back entity identifiers using a free list threaded through slots_, ended by
 * kEntityIndexMask. Destroy and Clear empty the pools, then go through Release, which bumps the
 * version so that old identifiers fail Valid until versions wrap round.
 */
#include "scene/Registry.h"

#include <cstdlib>

#include "app/core/Log.h"

namespace qv {

namespace registry_detail {

void ContractBroken(const char* what, Entity e) {
  Log(kLogError, "Entity registry: %s (entity 0x%08x: index %u, version %u)", what, static_cast<unsigned>(e),
      EntityIndex(e), EntityVersion(e));
  std::abort();
}

}  // namespace registry_detail

Entity Registry::Create() {
  if (freeHead_ != kEntityIndexMask) {
    const std::uint32_t index = freeHead_;
    // Read the link first: the next line overwrites it with the living entity.
    freeHead_ = EntityIndex(slots_[index]);
    slots_[index] = MakeEntity(index, EntityVersion(slots_[index]));
    ++alive_;
    return slots_[index];
  }
  if (slots_.size() >= kEntityIndexMask) {
    // One flag for all registries, so the error is logged once per process.
    static std::atomic<bool> reported{false};
    if (!reported.exchange(true))
      Log(kLogError, "Entity registry: more than %u entities at once; no more are created", kEntityIndexMask);
    return kNullEntity;
  }
  const Entity e = MakeEntity(static_cast<std::uint32_t>(slots_.size()), 0);
  slots_.push_back(e);
  ++alive_;
  return e;
}

bool Registry::Destroy(Entity e) {
  if (!Valid(e)) return false;
  for (const auto& pool : pools_) {
    if (pool) pool->Remove(e);
  }
  Release(EntityIndex(e));
  return true;
}

void Registry::Clear() {
  for (const auto& pool : pools_) {
    if (pool) pool->Clear();
  }
  for (std::uint32_t index = static_cast<std::uint32_t>(slots_.size()); index-- > 0;) {
    // A released slot links to another index or the end mark, never itself, so a match means
    // alive.
    if (EntityIndex(slots_[index]) == index) Release(index);
  }
}

void Registry::Release(std::uint32_t index) {
  // Versions run 0 .. 0xFFE and wrap to 0: the all-ones version is never handed out.
  std::uint32_t version = EntityVersion(slots_[index]) + 1;
  if (version == kEntityVersionMask) version = 0;
  // From an empty list, releasing 5 then 2 leaves head 2 linking to 5; Create returns 2, then 5.
  slots_[index] = MakeEntity(freeHead_, version);
  freeHead_ = index;
  --alive_;
}

}  // namespace qv
