// Baked light probes, sampled exactly as LightProbeGrid::Sample does on the CPU; both renderers
// include this (functions only, no resources). Trilinear over the eight probes around the point
// (clamped into the grid), each weight faded out over the 20 cm beyond the probe's free distance
// towards the point, so that probes behind a wall drop out; a plain trilinear pass when every
// probe dropped out. Corners of weight 0 are skipped and the coefficients are summed before they
// are evaluated, as on the CPU.
//
// The volume holds 9 tiles of the grid's width side by side along x; tile t holds RGBA texel t of
// every probe: tiles 0..6 the 27 coefficient floats, tile 7 the free distances -x, +x, -y, +y,
// tile 8 -z, +z. Texels are fetched exactly.

// The nine RGB coefficients (irradiance / pi) at p; zeros for a point that is not finite.
void ProbeSample(sampler3D probes, vec3 origin, float spacing, ivec3 counts, vec3 p, out vec3 c[9]) {
  for (int k = 0; k < 9; ++k) c[k] = vec3(0.0);
  if (any(isnan(p)) || any(isinf(p))) return;
  ivec3 dims = max(counts, ivec3(1));
  vec3 g = clamp((p - origin) / spacing, vec3(0.0), vec3(dims - 1));
  ivec3 g0 = min(ivec3(g), dims - 1);
  vec3 f = g - vec3(g0);
  vec4 sum[7];
  float total = 0.0;
  for (int pass = 0; pass < 2 && total <= 1e-6; ++pass) {
    for (int t = 0; t < 7; ++t) sum[t] = vec4(0.0);
    total = 0.0;
    for (int corner = 0; corner < 8; ++corner) {
      ivec3 o = ivec3(corner & 1, (corner >> 1) & 1, (corner >> 2) & 1);
      ivec3 q = min(g0 + o, dims - 1);
      vec3 w3 = mix(1.0 - f, f, vec3(o));
      float w = w3.x * w3.y * w3.z;
      if (pass == 0) {
        vec4 d0 = texelFetch(probes, ivec3(q.x + 7 * dims.x, q.y, q.z), 0);
        vec4 d1 = texelFetch(probes, ivec3(q.x + 8 * dims.x, q.y, q.z), 0);
        vec3 d = g - vec3(q);  // from the probe to the point, in spacings
        vec3 room = vec3(d.x > 0.0 ? d0.y : d0.x, d.y > 0.0 ? d0.w : d0.z, d.z > 0.0 ? d1.y : d1.x);
        vec3 v = clamp((room - abs(d) * spacing) / 0.2 + 1.0, 0.0, 1.0);
        w *= v.x * v.y * v.z;
      }
      if (!(w > 0.0)) continue;
      for (int t = 0; t < 7; ++t) sum[t] += w * texelFetch(probes, ivec3(q.x + t * dims.x, q.y, q.z), 0);
      total += w;
    }
  }
  float floats[28];
  for (int t = 0; t < 7; ++t) {
    vec4 s = sum[t] / total;
    floats[4 * t] = s.x;
    floats[4 * t + 1] = s.y;
    floats[4 * t + 2] = s.z;
    floats[4 * t + 3] = s.w;
  }
  for (int k = 0; k < 9; ++k) c[k] = vec3(floats[3 * k], floats[3 * k + 1], floats[3 * k + 2]);
}

