// Compiled for AVX2 in CopyByLoop32 alone, which runs only when the processor has it.
#include "perf/NetCopyLoops.h"

#include <immintrin.h>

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

bool CopyByLoop32Available() { return __builtin_cpu_supports("avx2"); }

__attribute__((target("avx2"))) void CopyByLoop32(void* to, const void* from, std::size_t bytes) {
  auto* out = static_cast<std::uint8_t*>(to);
  const auto* in = static_cast<const std::uint8_t*>(from);
  for (std::size_t i = 0; i + 32 <= bytes; i += 32) {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i),
                        _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + i)));
    asm volatile("");
  }
}

}  // namespace qv::perf
