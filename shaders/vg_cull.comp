#version 450 core
// Virtual-geometry culling: one invocation per cluster of one job (a row of work groups per
// job). A cluster is drawn when its parent group's error, projected to pixels, is above the
// threshold and its own group's error is not: exactly one cut through the hierarchy. Sets 0 to 4
// (camera, cascades) also reject clusters outside their six planes; the camera rejects clusters
// whose triangles all face away. Writes one indirect draw command per cluster: compacted into
// the run's range with a counter when the GPU draws a count it wrote, else in the job's own
// slots with 0 indices for rejected clusters.
layout(local_size_x = 64) in;

struct Cluster {
  vec4 bounds;
  vec4 coneApex;
  vec4 coneAxis;
  vec4 selfSphere;
  vec4 parentSphere;
  uvec4 info;  // first index, index count, self error bits, parent error bits
};

layout(std430, binding = 5) readonly buffer Models { mat4 models[]; };
layout(std430, binding = 6) readonly buffer Clusters { Cluster clusters[]; };
layout(std430, binding = 7) readonly buffer Jobs { uvec4 jobs[]; };
layout(std430, binding = 8) writeonly buffer Commands { uint commands[]; };
layout(std430, binding = 10) buffer Statistics { uint drawnClusters; uint drawnTriangles; };
layout(std430, binding = 11) buffer Counts { uint counts[]; };

uniform vec4 uPlanes[30];
uniform vec3 uCamera;
uniform vec3 uViewDir;
uniform float uProjScale;
uniform int uOrtho;
uniform float uNear;
uniform float uThreshold;
uniform int uCompact;
uniform int uCount;
uniform uint uJobOffset;

float ProjectedError(vec4 sphere, float error) {
  if (error >= 1e29) return 1e30;
  if (uOrtho == 1) return error * uProjScale;
  float d = max(length(sphere.xyz - uCamera) - sphere.w, uNear);
  return error / d * uProjScale;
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
  bool drawn = ProjectedError(parentSphere, parentError) > uThreshold &&
               ProjectedError(selfSphere, selfError) <= uThreshold;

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
    vec3 view = uOrtho == 1 ? uViewDir : normalize(apex - uCamera);
    if (dot(view, axis) >= c.coneAxis.w) drawn = false;
  }
  if (drawn && set == 0u && uCount == 1) {
    atomicAdd(drawnClusters, 1u);
    atomicAdd(drawnTriangles, c.info.y / 3u);
  }

  uint slot;
  if (uCompact == 1) {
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
