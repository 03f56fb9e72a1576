#version 460
// Virtual-geometry culling on the GPU (cull set, 4 bytes of push constants). Minimal until the
// virtual-geometry pass comes.
layout(local_size_x = 64) in;
layout(set = 0, binding = 0, std430) readonly buffer Clusters { vec4 clusterData[]; };
layout(set = 0, binding = 1, std430) readonly buffer Instances { uvec4 cullInstances[]; };
layout(set = 0, binding = 2, std430) buffer Commands { uint commands[]; };
layout(set = 0, binding = 3, std430) buffer Counts { uint counts[]; };
layout(set = 0, binding = 4, std430) readonly buffer Runs { uvec4 runs[]; };
layout(set = 0, binding = 5, std430) readonly buffer CullData { vec4 cullData[]; };
layout(set = 0, binding = 6, std430) buffer Counters { uint counters[]; };
layout(push_constant) uniform CullPush { uint jobCount; } cp;

void main() {
  if (gl_GlobalInvocationID.x >= cp.jobCount) return;
  atomicAdd(counters[0], 1u);
}
