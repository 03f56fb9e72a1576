#include "perf/NetCopyLoops.h"

#include <emmintrin.h>  // SSE2, part of every x86-64 CPU

#include <cstdint>

namespace qv::perf {

void CopyByLoop16(void* to, const void* from, std::size_t bytes) {
  auto* out = static_cast<std::uint8_t*>(to);
  const auto* in = static_cast<const std::uint8_t*>(from);
  for (std::size_t i = 0; i + 16 <= bytes; i += 16) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i)));
    asm volatile("");  // keeps the compiler from turning the loop back into a memcpy call
  }
}

}  // namespace qv::perf
