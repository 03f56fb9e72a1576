#version 450 core
// GPU particles: one sort key per slot of each sorted emitter, (rank << 20) | far, so that an
// ascending sort groups the emitters by rank, puts far particles first and dead ones last. A
// distance that is not a number counts as the farthest. Also compiled for Vulkan.
layout(local_size_x = 64) in;

struct Particle {
  vec4 positionAge;
  vec4 velocityLife;
  vec4 misc;
};
struct SortJob {
  uint first;
  uint capacity;
  uint offset;
  uint rank;
};
layout(std430, binding = 12) readonly buffer Particles { Particle particles[]; };
layout(std430, binding = 15) buffer Order { uvec2 order[]; };

#ifdef VULKAN
// Vulkan records this dispatch once with the simulation's and replays it: the camera, which moves
// every frame, comes at the head of the jobs instead of as a push constant.
layout(std430, binding = 11) readonly buffer Jobs {
  vec4 jobsCamera;
  SortJob jobs[];
};
#define CAMERA_POSITION jobsCamera.xyz
#else
layout(std430, binding = 11) readonly buffer Jobs { SortJob jobs[]; };
uniform vec3 uCameraPos;
#define CAMERA_POSITION uCameraPos
#endif

void main() {
  SortJob job = jobs[gl_WorkGroupID.y];
  uint local = gl_GlobalInvocationID.x;
  if (local >= job.capacity) return;
  uint slot = job.first + local;
  Particle p = particles[slot];
  uint far = 0xFFFFFu;
  if (p.positionAge.w < p.velocityLife.w) {
    float x = distance(p.positionAge.xyz, CAMERA_POSITION) / 2048.0;
    if (isnan(x) || isinf(x)) x = 1.0;
    far = 0xFFFFEu - uint(floor(clamp(x, 0.0, 1.0) * 1048574.0));
  }
  order[job.offset + local] = uvec2((job.rank << 20) | far, slot);
}
