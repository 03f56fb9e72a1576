#version 450 core
// Virtual-geometry culling: one invocation per cluster of one job (a row of work groups per
// job). A cluster is drawn when its parent group's error, projected to pixels, is above the
// threshold and its own group's error is not: exactly one cut through the hierarchy. Sets 0 to 4
// (camera, cascades) also reject clusters outside their six planes; the camera rejects clusters
// whose triangles all face away. Writes one indirect draw command per cluster: compacted into
// the run's range with a counter when the GPU draws a count it wrote, else in the job's own
// slots with 0 indices for rejected clusters. Also compiled for Vulkan, where the job offset, the
// one loose uniform, is the 4-byte push constant.
layout(local_size_x = 64) in;

struct Cluster {
  vec4 bounds;
  vec4 coneApex;
  vec4 coneAxis;
  vec4 selfSphere;
  vec4 parentSphere;
  uvec4 info;  // first index, index count, self error bits, parent error bits
};

// Storage bindings differ between the renderers: OpenGL keeps the scene's model matrices at 5;
// Vulkan binds its cull set 0 to 6.
#ifdef VULKAN
#define QV_MODELS 4
#define QV_CLUSTERS 0
#define QV_JOBS 1
#define QV_COMMANDS 2
#define QV_STATISTICS 6
#define QV_COUNTS 3
#define QV_PARAMETERS 5
#else
#define QV_MODELS 5
#define QV_CLUSTERS 6
#define QV_JOBS 7
#define QV_COMMANDS 8
#define QV_STATISTICS 10
#define QV_COUNTS 11
#define QV_PARAMETERS 16
#endif
layout(std430, binding = QV_MODELS) readonly buffer Models { mat4 models[]; };
layout(std430, binding = QV_CLUSTERS) readonly buffer Clusters { Cluster clusters[]; };
layout(std430, binding = QV_JOBS) readonly buffer Jobs { uvec4 jobs[]; };
layout(std430, binding = QV_COMMANDS) writeonly buffer Commands { uint commands[]; };
layout(std430, binding = QV_STATISTICS) buffer Statistics { uint drawnClusters; uint drawnTriangles; };
layout(std430, binding = QV_COUNTS) buffer Counts { uint counts[]; };
// The view parameters: six planes for the camera, then six for each cascade.
layout(std430, binding = QV_PARAMETERS) readonly buffer Parameters {
  vec4 uPlanes[30];
  vec4 uCameraNear;  // position, near plane
  vec4 uViewScale;   // camera forward, pixels per unit of error at distance 1
  vec4 uMisc;        // 1 orthographic, error threshold in pixels, 1 compact into counted runs, 1 count
};

uniform uint uJobOffset;

float ProjectedError(vec4 sphere, float error) {
  if (error >= 1e29) return 1e30;
  if (uMisc.x > 0.5) return error * uViewScale.w;
  float d = max(length(sphere.xyz - uCameraNear.xyz) - sphere.w, uCameraNear.w);
  return error / d * uViewScale.w;
}

void main() {
  uint job = uJobOffset + gl_WorkGroupID.y;
  uvec4 a = jobs[job * 2u];
  uvec4 b = jobs[job * 2u + 1u];
  uint local = gl_GlobalInvocationID.x;
  if (local >= a.y) return;
  uint set = b.w % 6u;
  Cluster c = clusters[a.x + local];

  mat4 m = models[a.z];
  float scale = sqrt(max(max(dot(m[0].xyz, m[0].xyz), dot(m[1].xyz, m[1].xyz)), dot(m[2].xyz, m[2].xyz)));
  vec4 selfSphere = vec4((m * vec4(c.selfSphere.xyz, 1.0)).xyz, c.selfSphere.w * scale);
  vec4 parentSphere = vec4((m * vec4(c.parentSphere.xyz, 1.0)).xyz, c.parentSphere.w * scale);
  float selfError = uintBitsToFloat(c.info.z);
  float parentError = uintBitsToFloat(c.info.w);
  selfError = selfError >= 1e29 ? 1e30 : selfError * scale;
  parentError = parentError >= 1e29 ? 1e30 : parentError * scale;
  bool drawn = ProjectedError(parentSphere, parentError) > uMisc.y && ProjectedError(selfSphere, selfError) <= uMisc.y;

  if (drawn && set < 5u) {
    vec3 centre = (m * vec4(c.bounds.xyz, 1.0)).xyz;
    float radius = c.bounds.w * scale;
    for (uint i = 0u; i < 6u; ++i) {
      vec4 plane = uPlanes[set * 6u + i];
      if (dot(plane.xyz, centre) + plane.w < -radius) drawn = false;
    }
  }
  if (drawn && set == 0u && (b.z & 1u) != 0u && c.coneApex.w > 0.5) {
    vec3 apex = (m * vec4(c.coneApex.xyz, 1.0)).xyz;
    vec3 axis = normalize(mat3(m) * c.coneAxis.xyz);
    vec3 view = uMisc.x > 0.5 ? uViewScale.xyz : normalize(apex - uCameraNear.xyz);
    if (dot(view, axis) >= c.coneAxis.w) drawn = false;
  }
  if (drawn && set == 0u && uMisc.w > 0.5) {
    atomicAdd(drawnClusters, 1u);
    atomicAdd(drawnTriangles, c.info.y / 3u);
  }

  uint slot;
  if (uMisc.z > 0.5) {
    if (!drawn) return;
    slot = b.x + atomicAdd(counts[b.w], 1u);
  } else {
    slot = b.x + local;
  }
  uint base = slot * 5u;
  commands[base + 0u] = drawn ? c.info.y : 0u;
  commands[base + 1u] = 1u;
  commands[base + 2u] = c.info.x;
  commands[base + 3u] = a.w;
  commands[base + 4u] = b.y;
}
