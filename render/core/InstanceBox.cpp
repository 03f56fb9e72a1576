#include "render/core/InstanceBox.h"

#include <limits>

#if defined(__SSE2__)
#include <emmintrin.h>
#else
#include <glm/common.hpp>
#include <glm/vec4.hpp>
#endif

namespace qv {

void TransformedCornerBox(const glm::mat4& world, glm::vec3 lo, glm::vec3 hi, glm::vec3& outLo, glm::vec3& outHi) {
  constexpr float kInf = std::numeric_limits<float>::infinity();
#if defined(__SSE2__)
  // glm forms m * v as (m0 x + m1 y) + (m2 z + m3 w); the six column products and two of the
  // sums are shared by the corners, the rest is the same operations in the same order.
  const __m128 c0 = _mm_loadu_ps(&world[0][0]), c1 = _mm_loadu_ps(&world[1][0]);
  const __m128 c2 = _mm_loadu_ps(&world[2][0]), c3 = _mm_loadu_ps(&world[3][0]);
  const __m128 x[2] = {_mm_mul_ps(c0, _mm_set1_ps(lo.x)), _mm_mul_ps(c0, _mm_set1_ps(hi.x))};
  const __m128 y[2] = {_mm_mul_ps(c1, _mm_set1_ps(lo.y)), _mm_mul_ps(c1, _mm_set1_ps(hi.y))};
  const __m128 w = _mm_mul_ps(c3, _mm_set1_ps(1.0f));
  const __m128 zw[2] = {_mm_add_ps(_mm_mul_ps(c2, _mm_set1_ps(lo.z)), w),
                        _mm_add_ps(_mm_mul_ps(c2, _mm_set1_ps(hi.z)), w)};
  __m128 boxLo = _mm_set1_ps(kInf), boxHi = _mm_set1_ps(-kInf);
  for (int c = 0; c < 8; ++c) {
    const __m128 p = _mm_add_ps(_mm_add_ps(x[c & 1], y[(c >> 1) & 1]), zw[(c >> 2) & 1]);
    // glm::min(box, p) is (p < box) ? p : box, which is _mm_min_ps(p, box) for ties and NaN too.
    boxLo = _mm_min_ps(p, boxLo);
    boxHi = _mm_max_ps(p, boxHi);
  }
  alignas(16) float l[4], h[4];
  _mm_store_ps(l, boxLo);
  _mm_store_ps(h, boxHi);
  outLo = glm::vec3(l[0], l[1], l[2]);
  outHi = glm::vec3(h[0], h[1], h[2]);
#else
  outLo = glm::vec3(kInf);
  outHi = glm::vec3(-kInf);
  for (int c = 0; c < 8; ++c) {
    const glm::vec3 corner((c & 1) ? hi.x : lo.x, (c & 2) ? hi.y : lo.y, (c & 4) ? hi.z : lo.z);
    const glm::vec3 p(world * glm::vec4(corner, 1.0f));
    outLo = glm::min(outLo, p);
    outHi = glm::max(outHi, p);
  }
#endif
}

}  // namespace qv
