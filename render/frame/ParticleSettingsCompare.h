#pragma once
// Whether an emitter's settings are the bytes the particle frame kept from the last frame. It is
// asked of every emitter every frame, so it runs in the widest vectors the processor has, chosen
// once at run time; every form gives the same answer (the portable one needs SSE2 alone).
#include <cstddef>

#include "scene/RenderComponents.h"

namespace qv {

/// The bytes of an emitter its record, range and curve rows come from: every setting, up to the
/// emission state the frame loop and the renderer write every frame.
inline constexpr size_t kParticleSettingsBytes = offsetof(ParticleEmitter, pendingCount);
static_assert(kParticleSettingsBytes % 16 == 0, "compared sixteen bytes at a time");

/// True when the emitter's first kParticleSettingsBytes bytes equal `kept` (no alignment needed).
using SameSettingsFunction = bool (*)(const std::byte* kept, const ParticleEmitter& now);

enum class SettingsCompareWidth { kSixteen, kThirtyTwo, kSixtyFour };

/// The widest form the processor runs (checked once).
SettingsCompareWidth WidestSettingsCompare();
/// The form of `width` bytes a step; one the processor cannot run gives the portable form.
SameSettingsFunction SameSettingsOf(SettingsCompareWidth width);
/// The form the particle frame uses: the widest.
SameSettingsFunction ChosenSameSettings();

namespace detail {
bool SameSettingsAvx2(const std::byte* kept, const ParticleEmitter& now);
bool SameSettingsAvx512(const std::byte* kept, const ParticleEmitter& now);
}  // namespace detail

}  // namespace qv
