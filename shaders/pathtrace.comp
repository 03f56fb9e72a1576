#version 450 core
// The reference path tracer: one path per pixel per frame through the ray scene, added into a
// float accumulation image (rgb the sum, a the sample weight) whose average goes to the output.
// uHistoryCap scales the old samples down to that weight so a small change fades in.
layout(local_size_x = 8, local_size_y = 8) in;

#include "raytrace.glsl"
#include "rtshade.glsl"

#ifdef VULKAN
// The ray-tracing set: the images at 16 and 17, the parameters in the RtParams block.
layout(rgba32f, binding = 16) uniform image2D uAccum;
layout(rgba16f, binding = 17) writeonly uniform image2D uOutput;
#else
layout(rgba32f, binding = 0) uniform image2D uAccum;
layout(rgba16f, binding = 1) writeonly uniform image2D uOutput;

uniform mat4 uInvViewProj;
uniform vec3 uCamPos;
uniform int uFrame, uReset, uMaxBounces;
uniform float uHistoryCap, uSkyIntensity;
uniform vec2 uSize;
#endif

void main() {
  ivec2 px = ivec2(gl_GlobalInvocationID.xy);
  if (px.x >= int(uSize.x) || px.y >= int(uSize.y)) return;
  gSeed = Pcg(uint(px.x) + uint(px.y) * 9781u + uint(uFrame) * 6271u);
  vec2 ndc = (vec2(px) + vec2(Rand(), Rand())) / uSize * 2.0 - 1.0;
#ifdef VULKAN
  ndc.y = -ndc.y;
#endif
  vec4 farPoint = uInvViewProj * vec4(ndc, 1.0, 1.0);
  vec3 o = uCamPos;
  vec3 d = normalize(farPoint.xyz / farPoint.w - o);
  vec3 radiance = vec3(0.0);
  vec3 throughput = vec3(1.0);
  gRtEye = uCamPos;

  for (int bounce = 0; bounce <= uMaxBounces; ++bounce) {
    gRtFromEye = bounce == 0;
    RtHit hit;
    bool found = RtTrace(o, d, 1e30, false, hit);
    gRtFromEye = false;
    if (!found) {
      radiance += throughput * Sky(d, bounce == 0 ? uSkyIntensity : uIBL);
      break;
    }
    RtSurface s = RtSurfaceAt(o, d, hit);
    vec3 V = -d;
    radiance += throughput * (s.emissive + DirectLight(s, V));
    if (bounce == uMaxBounces) break;

    vec3 N = s.normal;
    float nv = max(dot(N, V), 1e-4);
    vec3 f0 = mix(vec3(0.04), s.albedo, s.metallic);
    vec3 Fv = ReflectanceTerm(f0, nv);
    float specOdds = clamp(dot(Fv, vec3(0.333)) + s.metallic * 0.5, 0.1, 0.9);
    vec3 t, b;
    Basis(N, t, b);
    vec3 L;
    if (Rand() < specOdds) {
      float a = s.roughness * s.roughness;
      float u1 = Rand(), u2 = Rand();
      float cosT = sqrt((1.0 - u1) / (1.0 + (a * a - 1.0) * u1));
      float sinT = sqrt(max(0.0, 1.0 - cosT * cosT));
      float phi = 2.0 * RT_PI * u2;
      vec3 H = normalize(t * cos(phi) * sinT + b * sin(phi) * sinT + N * cosT);
      L = reflect(-V, H);
      float nl = dot(N, L);
      if (nl <= 0.0) break;
      float nh = max(dot(N, H), 1e-4);
      float vh = max(dot(V, H), 1e-4);
      throughput *= ReflectanceTerm(f0, vh) * MaskingTerm(nv, nl, a) * vh / (nh * nv) / specOdds;
    } else {
      float u1 = Rand(), u2 = Rand();
      L = normalize(t * sqrt(u1) * cos(2.0 * RT_PI * u2) + b * sqrt(u1) * sin(2.0 * RT_PI * u2) +
                    N * sqrt(max(0.0, 1.0 - u1)));
      throughput *= (1.0 - Fv) * (1.0 - s.metallic) * s.albedo / (1.0 - specOdds);
    }
    if (dot(L, s.geoNormal) <= 0.0) break;
    if (bounce >= 2) {
      float keep = clamp(max(throughput.r, max(throughput.g, throughput.b)), 0.05, 0.95);
      if (Rand() > keep) break;
      throughput /= keep;
    }
    o = s.position + s.geoNormal * 1e-3;
    d = L;
  }

  // One very bright path adds at most luminance 64; one that is no number adds nothing.
  float lum = dot(radiance, vec3(0.2126, 0.7152, 0.0722));
  if (lum > 64.0) radiance *= 64.0 / lum;
  if (any(isnan(radiance)) || any(isinf(radiance))) radiance = vec3(0.0);

  vec4 acc = uReset != 0 ? vec4(0.0) : imageLoad(uAccum, px);
  if (acc.a > uHistoryCap) acc *= uHistoryCap / acc.a;
  acc += vec4(radiance, 1.0);
  imageStore(uAccum, px, acc);
  imageStore(uOutput, px, vec4(acc.rgb / acc.a, 1.0));
}
