#include "render/GlObjects.h"

#include <atomic>

namespace qv {
namespace {

// Atomic only so that a read from a level-preparation thread is well defined; it is set once,
// before any mesh or texture exists.
std::atomic<bool> gGlObjectsEnabled{true};

}  // namespace

bool GlObjectsEnabled() { return gGlObjectsEnabled.load(std::memory_order_relaxed); }

void SetGlObjectsEnabled(bool enabled) { gGlObjectsEnabled.store(enabled, std::memory_order_relaxed); }

}  // namespace qv
