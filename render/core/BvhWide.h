#pragma once
// The AVX-512F intrinsics of the BVH build's wide paths (BvhSplitWide.cpp, BvhBinningWide.cpp,
// BvhSmallWide.cpp).
// Only functions marked QV_AVX512 use them, and those are called only where the processor has
// them.

// GCC 12 takes the intrinsics' deliberately undefined start values for uninitialised reads once
// they are inlined; the warning points into the header, so it is off for the header's lines.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#include <immintrin.h>
#pragma GCC diagnostic pop

#include "render/core/BvhSplit.h"

#define QV_AVX512 __attribute__((target("avx512f")))

