#version 450 core
// GPU particles: bitonic sort of the order entries by key, ascending. 512 threads sort a block
// of 1024 entries in shared memory. "uMode" 0 sorts each block completely; 1 does one global
// compare-and-swap step ("uK", "uJ") for j >= 1024; 2 does the steps j = 512 .. 1 of stage "uK"
// inside each block. Also compiled for Vulkan.
layout(local_size_x = 512) in;

layout(std430, binding = 15) buffer Order { uvec2 order[]; };

uniform int uMode, uK, uJ;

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
    uint i = gl_GlobalInvocationID.x;
    uint j = uint(uJ);
    uint k = uint(uK);
    uint a = (i / j) * 2u * j + (i % j);
    uint b = a + j;
    bool ascending = (a & k) == 0u;
    uvec2 x = order[a];
    uvec2 y = order[b];
    if ((x.x > y.x) == ascending) {
      order[a] = y;
      order[b] = x;
    }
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
