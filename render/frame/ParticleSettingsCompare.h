#pragma once
// Whether an emitter's settings are the bytes the particle frame kept from the last frame. It is
// asked of every emitter every frame.
#include <cstddef>

#include "scene/RenderComponents.h"

namespace qv {

/// The bytes of an emitter its record, range and curve rows come from: every setting, up to the
/// emission state the frame loop and the renderer write every frame.
inline constexpr size_t kParticleSettingsBytes = offsetof(ParticleEmitter, pendingCount);
static_assert(kParticleSettingsBytes % 16 == 0, "compared sixteen bytes at a time");

/// True when the emitter's first kParticleSettingsBytes bytes equal `kept` (no alignment needed).
bool SameParticleSettings(const std::byte* kept, const ParticleEmitter& now);

}  // namespace qv
