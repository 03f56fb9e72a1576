// Baked light probes of the OpenGL lit passes: the volume and uniforms Renderer::SetProbeUniforms
// sets (unit 11), sampled as probe_sampling.glsl does.
layout(binding = 11) uniform sampler3D uProbes;
uniform int uHasProbes;
uniform vec3 uProbeOrigin;
uniform float uProbeSpacing;
uniform vec3 uProbeDims;

#include "probe_sampling.glsl"

// The nine RGB coefficients at p.
void ProbeSH(vec3 p, out vec3 c[9]) { ProbeSample(uProbes, uProbeOrigin, uProbeSpacing, ivec3(uProbeDims), p, c); }

// The probes' irradiance / pi at p in direction n (unit), at least 0.
vec3 ProbeIrradiance(vec3 p, vec3 n) {
  vec3 c[9];
  ProbeSH(p, c);
  vec3 r = c[0] * 0.282095 + c[1] * 0.488603 * n.y + c[2] * 0.488603 * n.z + c[3] * 0.488603 * n.x;
  r += c[4] * 1.092548 * n.x * n.y + c[5] * 1.092548 * n.y * n.z + c[6] * 0.315392 * (3.0 * n.z * n.z - 1.0);
  r += c[7] * 1.092548 * n.x * n.z + c[8] * 0.546274 * (n.x * n.x - n.y * n.y);
  return max(r, vec3(0.0));
}
