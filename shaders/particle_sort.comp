#version 450 core
// GPU particles: bitonic sort of the order entries by key, ascending. 512 threads sort a block
// of 1024 entries in shared memory. "uMode" 0 sorts each block completely; 1 does "uLevels" (1 to
// 3) global compare-and-swap steps of stage "uK", j = "uJ", j / 2, ..., each at least 1024; 2 does
// the steps j = 512 .. 1 of stage "uK" inside each block. Also compiled for Vulkan.
layout(local_size_x = 512) in;

layout(std430, binding = 15) buffer Order { uvec2 order[]; };

uniform int uMode, uK, uJ, uLevels;

shared uvec2 block[1024];

void BlockStep(uint base, uint t, uint k, uint j) {
  uint a = (t / j) * 2u * j + (t % j);
  uint b = a + j;
  bool ascending = ((base + a) & k) == 0u;
  uvec2 x = block[a];
  uvec2 y = block[b];
  if ((x.x > y.x) == ascending) {
    block[a] = y;
    block[b] = x;
  }
}

void main() {
  uint t = gl_LocalInvocationID.x;
  if (uMode == 1) {
    // The 2^levels entries that the steps exchange among themselves, h = the last step apart:
    // the first has the bits of j .. h clear, the others add the steps' subsets. The stage's bit
    // lies above them all, so they sort one way.
    uint levels = uint(uLevels);
    uint count = 1u << levels;
    uint j = uint(uJ);
    uint h = j >> (levels - 1u);
    uint i = gl_GlobalInvocationID.x;
    uint first = (i / h) * 2u * j + (i % h);
    bool ascending = (first & uint(uK)) == 0u;
    uvec2 v[1 << 3];
    for (uint m = 0u; m < count; ++m) v[m] = order[first + m * h];
    for (uint s = count >> 1u; s > 0u; s >>= 1u) {
      for (uint m = 0u; m < count; ++m) {
        if ((m & s) != 0u) continue;
        uvec2 x = v[m];
        uvec2 y = v[m + s];
        if ((x.x > y.x) == ascending) {
          v[m] = y;
          v[m + s] = x;
        }
      }
    }
    for (uint m = 0u; m < count; ++m) order[first + m * h] = v[m];
    return;
  }
  uint base = gl_WorkGroupID.x * 1024u;
  block[t] = order[base + t];
  block[t + 512u] = order[base + t + 512u];
  barrier();
  if (uMode == 0) {
    for (uint k = 2u; k <= 1024u; k <<= 1u) {
      for (uint j = k >> 1u; j > 0u; j >>= 1u) {
        BlockStep(base, t, k, j);
        barrier();
      }
    }
  } else {
    for (uint j = 512u; j > 0u; j >>= 1u) {
      BlockStep(base, t, uint(uK), j);
      barrier();
    }
  }
  order[base + t] = block[t];
  order[base + t + 512u] = block[t + 512u];
}
