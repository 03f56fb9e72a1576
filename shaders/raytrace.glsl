// The ray scene (render/RayScene.h) as compute shaders read it, and the walk through its two-level
// BVH: a top level over instances, one BVH per mesh in the mesh's own space. Storage bindings 1
// to 7 and texture unit 10 are bound by RayScene::Bind; binding 0 is the caller's. Under Vulkan
// they are the same bindings of set 0, and the loose uniforms live in the RtParams block.
struct BvhNode {
  vec3 bmin;
  uint leftFirst;  // inner: left child (right = left + 1); leaf: first primitive
  vec3 bmax;
  uint count;      // leaf: primitives; 0 for an inner node
};
struct RtTri {
  vec4 v0, e1, e2;
};
struct RtTriAttr {
  vec4 n0, n1, n2, uv;  // normals; texture coordinates packed into n0.w, n1.w, n2.w and uv.xyz
};
struct RtInstance {
  mat4 worldToObject;
  mat4 objectToWorld;
  uint blasRoot, material, pad0, pad1;
};
struct RtMaterial {
  vec4 baseColor;
  vec4 emissive;  // w alpha cutoff
  vec4 params;    // metallic, roughness, base-colour layer, alpha mode
  vec4 flags;     // double-sided, metallic-roughness layer, camera cutout distance
};

layout(std430, binding = 1) readonly buffer RtTlasNodes { BvhNode rtTlasNodes[]; };
layout(std430, binding = 2) readonly buffer RtTlasIndex { uint rtTlasIndex[]; };
layout(std430, binding = 3) readonly buffer RtInstances { RtInstance rtInstances[]; };
layout(std430, binding = 4) readonly buffer RtBlasNodes { BvhNode rtBlasNodes[]; };
layout(std430, binding = 5) readonly buffer RtTris { RtTri rtTris[]; };
layout(std430, binding = 6) readonly buffer RtTriAttrs { RtTriAttr rtTriAttrs[]; };
layout(std430, binding = 7) readonly buffer RtMaterials { RtMaterial rtMaterials[]; };
layout(binding = 10) uniform sampler2DArray uRtTextures;

#ifdef VULKAN
#include "vk_rt_params.glsl"
#else
uniform int uRtInstanceCount;
#endif

#define RT_STACK 32

struct RtHit {
  float t;
  uint inst;
  uint tri;
  float u, v;  // barycentrics of the second and third corner
};

struct RtSurface {
  bool backface;  // the back of a one-sided surface
  bool reversed;  // the back of the triangle as wound
  vec3 position;
  vec3 normal;     // shading normal, on the ray's side
  vec3 geoNormal;  // facing the ray
  vec3 albedo;
  vec3 emissive;
  float metallic;
  float roughness;
};

// The camera cutout: rays from the eye see through cutout materials near it.
vec3 gRtEye = vec3(0.0);
bool gRtFromEye = false;

// Entry distance of a ray into a box, or 1e30 when it misses before tMax.
float RtBox(vec3 o, vec3 invD, vec3 bmin, vec3 bmax, float tMax) {
  vec3 t0 = (bmin - o) * invD;
  vec3 t1 = (bmax - o) * invD;
  vec3 lo = min(t0, t1);
  vec3 hi = max(t0, t1);
  // A direction component of zero (see RtInverse): that slab holds the ray for every t or for
  // none, also when the ray lies on one of its planes, where the product above is 0.
  bvec3 level = greaterThanEqual(abs(invD), vec3(1e29));
  bvec3 inside = equal(step(bmin, o) * step(o, bmax), vec3(1.0));
  lo = mix(lo, mix(vec3(1e30), vec3(-1e30), inside), level);
  hi = mix(hi, mix(vec3(-1e30), vec3(1e30), inside), level);
  float tn = max(max(max(lo.x, lo.y), lo.z), 0.0);
  float tf = min(min(min(hi.x, hi.y), hi.z), tMax);
  return tn <= tf ? tn : 1e30;
}

// 1 / d, with zero components as +-1e-30 first: 0 x infinity would make NaN and lose the box.
vec3 RtInverse(vec3 d) {
  vec3 s = vec3(d.x < 0.0 ? -1e-30 : 1e-30, d.y < 0.0 ? -1e-30 : 1e-30, d.z < 0.0 ? -1e-30 : 1e-30);
  vec3 safe = vec3(d.x == 0.0 ? s.x : d.x, d.y == 0.0 ? s.y : d.y, d.z == 0.0 ? s.z : d.z);
  return 1.0 / safe;
}

vec2 RtTexCoord(uint tri, float u, float v) {
  RtTriAttr a = rtTriAttrs[tri];
  vec2 uv0 = vec2(a.n0.w, a.n1.w);
  vec2 uv1 = vec2(a.n2.w, a.uv.x);
  vec2 uv2 = a.uv.yz;
  return uv0 * (1.0 - u - v) + uv1 * u + uv2 * v;
}

bool RtOpaqueAt(uint material, uint tri, float u, float v, vec3 p) {
  RtMaterial m = rtMaterials[material];
  if (gRtFromEye && m.flags.z > 0.0 && distance(p, gRtEye) < m.flags.z) return false;
  if (m.params.w < 0.5) return true;
  float a = m.baseColor.a;
  if (m.params.z >= 0.0) a *= textureLod(uRtTextures, vec3(RtTexCoord(tri, u, v), m.params.z), 0.0).a;
  return a >= (m.params.w < 1.5 ? m.emissive.w : 0.5);
}

bool RtTrace(vec3 o, vec3 d, float tMax, bool anyHit, out RtHit hit) {
  hit = RtHit(tMax, 0u, 0u, 0.0, 0.0);
  bool found = false;
  if (uRtInstanceCount == 0) return false;
  vec3 invD = RtInverse(d);
  uint stack[RT_STACK];
  int top = 0;
  stack[top++] = 0u;
  while (top > 0) {
    BvhNode node = rtTlasNodes[stack[--top]];
    if (RtBox(o, invD, node.bmin, node.bmax, hit.t) >= 1e29) continue;
    if (node.count == 0u) {
      if (top < RT_STACK) stack[top++] = node.leftFirst;
      if (top < RT_STACK) stack[top++] = node.leftFirst + 1u;
      continue;
    }
    for (uint i = 0u; i < node.count; ++i) {
      uint instIndex = rtTlasIndex[node.leftFirst + i];
      RtInstance inst = rtInstances[instIndex];
      // Not normalised, so distances stay in world units.
      vec3 lo = (inst.worldToObject * vec4(o, 1.0)).xyz;
      vec3 ld = (inst.worldToObject * vec4(d, 0.0)).xyz;
      vec3 linvD = RtInverse(ld);
      uint mstack[RT_STACK];
      int mtop = 0;
      mstack[mtop++] = inst.blasRoot;
      while (mtop > 0) {
        BvhNode m = rtBlasNodes[mstack[--mtop]];
        if (RtBox(lo, linvD, m.bmin, m.bmax, hit.t) >= 1e29) continue;
        if (m.count == 0u) {
          BvhNode l = rtBlasNodes[m.leftFirst];
          BvhNode r = rtBlasNodes[m.leftFirst + 1u];
          float tl = RtBox(lo, linvD, l.bmin, l.bmax, hit.t);
          float tr = RtBox(lo, linvD, r.bmin, r.bmax, hit.t);
          // The farther child first, so the nearer one is searched first (equal: the right one).
          uint nearChild = tl < tr ? m.leftFirst : m.leftFirst + 1u;
          uint farChild = tl < tr ? m.leftFirst + 1u : m.leftFirst;
          float nearT = min(tl, tr);
          float farT = max(tl, tr);
          if (farT < 1e29 && mtop < RT_STACK) mstack[mtop++] = farChild;
          if (nearT < 1e29 && mtop < RT_STACK) mstack[mtop++] = nearChild;
          continue;
        }
        for (uint j = 0u; j < m.count; ++j) {
          uint k = m.leftFirst + j;
          RtTri tri = rtTris[k];
          vec3 e1 = tri.e1.xyz;
          vec3 e2 = tri.e2.xyz;
          vec3 p = cross(ld, e2);
          float det = dot(e1, p);
          if (abs(det) < 1e-12) continue;
          vec3 s = lo - tri.v0.xyz;
          float u = dot(s, p) / det;
          if (u < 0.0 || u > 1.0) continue;
          vec3 q = cross(s, e1);
          float v = dot(ld, q) / det;
          if (v < 0.0 || u + v > 1.0) continue;
          float t = dot(e2, q) / det;
          if (t <= 1e-4 || t >= hit.t) continue;
          if (!RtOpaqueAt(inst.material, k, u, v, o + d * t)) continue;
          hit = RtHit(t, instIndex, k, u, v);
          found = true;
          if (anyHit) return true;
        }
      }
    }
  }
  return found;
}

bool RtOccluded(vec3 o, vec3 d, float tMax) {
  RtHit hit;
  return RtTrace(o, d, tMax, true, hit);
}

RtSurface RtSurfaceAt(vec3 o, vec3 d, RtHit hit) {
  RtInstance inst = rtInstances[hit.inst];
  RtTri tri = rtTris[hit.tri];
  RtTriAttr a = rtTriAttrs[hit.tri];
  RtMaterial m = rtMaterials[inst.material];
  mat3 normalMatrix = transpose(mat3(inst.worldToObject));
  RtSurface s;
  s.position = o + d * hit.t;
  vec3 n = a.n0.xyz * (1.0 - hit.u - hit.v) + a.n1.xyz * hit.u + a.n2.xyz * hit.v;
  vec3 g = cross(tri.e1.xyz, tri.e2.xyz);
  s.geoNormal = normalize(normalMatrix * g);
  s.reversed = dot(s.geoNormal, d) > 0.0;
  s.backface = s.reversed && m.flags.x < 0.5;
  s.normal = dot(n, n) > 1e-8 ? normalize(normalMatrix * n) : s.geoNormal;
  if (dot(s.geoNormal, d) > 0.0) s.geoNormal = -s.geoNormal;
  if (dot(s.normal, s.geoNormal) < 0.0) s.normal = -s.normal;
  vec4 base = m.baseColor;
  vec2 uv = RtTexCoord(hit.tri, hit.u, hit.v);
  if (m.params.z >= 0.0) base *= textureLod(uRtTextures, vec3(uv, m.params.z), 0.0);
  s.albedo = base.rgb;
  s.emissive = m.emissive.rgb;
  s.metallic = m.params.x;
  s.roughness = m.params.y;
  if (m.flags.y >= 0.0) {
    vec4 mr = textureLod(uRtTextures, vec3(uv, m.flags.y), 0.0);
    s.roughness *= mr.g;
    s.metallic *= mr.b;
  }
  s.roughness = clamp(s.roughness, 0.03, 1.0);
  return s;
}
