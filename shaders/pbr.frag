#version 450 core
// Lit surfaces: metallic-roughness shading (GGX distribution, Smith visibility, Schlick Fresnel)
// lit by the sun with cascaded shadows, clustered local lights, image-based light from the sky's
// harmonics and environment map, baked light (lightmap or probes), ambient occlusion, mirrors,
// transmission, emission and distance fog. Four outputs: lit colour; image-based specular and
// roughness; what a screen-space reflection is multiplied by and metallic; the octahedral normal
// and the motion vector.
// The inputs come packed from pbr.vert; pbr_inputs.glsl unpacks them.
#include "pbr_inputs.glsl"

layout(location = 0) out vec4 oColor;
layout(location = 1) out vec4 oSpecular;
layout(location = 2) out vec4 oReflect;
layout(location = 3) out vec4 oNormalMotion;

struct GpuLight {
  vec4 positionRadius;
  vec4 color;
  vec4 direction;
  vec4 params;  // (cos outer, cos inner) or (half width, half height); first shadow tile; type
  vec4 axis;    // area width axis, w = 1 for a disk
};
layout(std430, binding = 0) readonly buffer Lights { GpuLight lights[]; };
layout(std430, binding = 1) readonly buffer ClusterRanges { uvec2 clusterRanges[]; };
layout(std430, binding = 2) readonly buffer LightIndices { uint lightIndices[]; };
layout(std430, binding = 3) readonly buffer LocalShadowMatrices { mat4 localShadowMatrices[]; };

layout(binding = 0) uniform sampler2D uBaseTex;
layout(binding = 1) uniform sampler2D uMetalRoughTex;
layout(binding = 2) uniform sampler2D uNormalTex;
layout(binding = 3) uniform sampler2D uEmissiveTex;
layout(binding = 4) uniform sampler2D uOcclusionTex;
layout(binding = 5) uniform sampler2DShadow uShadowMap;
layout(binding = 6) uniform sampler2D uEnv;
layout(binding = 7) uniform sampler2D uSSAO;
layout(binding = 8) uniform sampler2DShadow uLocalShadowMap;
layout(binding = 10) uniform sampler2D uLightmap;
layout(binding = 12) uniform sampler2D uLocalShadowRaw;
layout(binding = 13) uniform sampler2D uShadowRaw;
layout(binding = 14) uniform sampler2D uScreenTex;
#include "ddgi.glsl"

// Material.
uniform vec4 uBaseColor;
uniform float uMetallic;
uniform float uRoughness;
uniform vec3 uEmissive;
uniform float uNormalScale;
uniform int uAlphaMode;
uniform float uAlphaCutoff;
uniform float uCameraCutout;
uniform int uHasNormalTex;
uniform float uTransmission;
uniform float uIOR;
uniform int uMirror;
uniform int uContactShadows;
uniform vec4 uUVClamp = vec4(-1e6, -1e6, 1e6, 1e6);
uniform float uUnlit;
// Frame.
uniform mat4 uViewProj;
uniform vec3 uCameraPos;
uniform vec3 uCameraForward;
uniform int uOrtho;
uniform vec2 uScreenSize;
uniform float uIBL;
uniform float uEnvMaxLod;
uniform int uHasLightmap;
uniform float uFogDensity;
uniform float uFogIntensity;
uniform int uUseSSAO;
uniform int uDebugView;
uniform int uHasSun;
uniform vec3 uSunDir;
uniform vec3 uSunColor;
uniform vec4 uCascadeSplits;
uniform vec4 uCascadeTexel;
uniform float uShadowTexel;
uniform vec4 uCascadeDepth;
uniform float uSunTanHalf;
uniform int uFastShadows;
uniform vec2 uNearFar;
uniform vec3 uClusterDims;
uniform float uClusterNear;
uniform float uClusterScale;
uniform float uLocalShadowTexel;
uniform int uLocalShadowPerRow;
// The atlas holds only its first rows: 8 / rows (a power of two, so the scaling is exact).
uniform float uLocalShadowRowScale;
  uniform mat4 uCascadeMatrix[4];
  uniform vec3 uSH[9];

const float PI = 3.14159265359;

vec3 ShIrradiance(vec3 n) {
  vec3 r = uSH[0] * 0.282095;
  r += uSH[1] * 0.488603 * n.y + uSH[2] * 0.488603 * n.z + uSH[3] * 0.488603 * n.x;
  r += uSH[4] * 1.092548 * n.x * n.y + uSH[5] * 1.092548 * n.y * n.z;
  r += uSH[6] * 0.315392 * (3.0 * n.z * n.z - 1.0) + uSH[7] * 1.092548 * n.x * n.z;
  r += uSH[8] * 0.546274 * (n.x * n.x - n.y * n.y);
  return max(r, vec3(0.0));
}

// Equirectangular lookup, the inverse of the environment's UV-to-direction mapping.
vec2 DirToUV(vec3 d) {
  float phi = atan(-d.z, d.x);
  float lat = asin(clamp(d.y, -1.0, 1.0));
  return vec2(0.5 - phi / (2.0 * PI), 0.5 - lat / PI);
}

float Luma(vec3 c) { return dot(c, vec3(0.2126, 0.7152, 0.0722)); }

vec3 EnvBrdf(vec3 f0, float roughness, float nv) {
  const vec4 c0 = vec4(-1.0, -0.0275, -0.572, 0.022);
  const vec4 c1 = vec4(1.0, 0.0425, 1.04, -0.04);
  vec4 r = roughness * c0 + c1;
  float a004 = min(r.x * r.x, exp2(-9.28 * nv)) * r.x + r.y;
  return f0 * (-1.04 * a004 + r.z) + (1.04 * a004 + r.w);
}

// Cook-Torrance with GGX times N.L, diffuse included.
vec3 Brdf(vec3 n, vec3 v, vec3 l, vec3 albedo, float metallic, float roughness) {
  vec3 h = normalize(v + l);
  float nl = max(dot(n, l), 0.0);
  float nv = max(dot(n, v), 1e-4);
  float nh = max(dot(n, h), 0.0);
  float a = roughness * roughness;
  float a2 = a * a;
  float dd = nh * nh * (a2 - 1.0) + 1.0;
  float D = a2 / (PI * dd * dd);
  float k = a / 2.0;
  float G = (nv / (nv * (1.0 - k) + k)) * (nl / (nl * (1.0 - k) + k));
  float visibility = G / max(4.0 * nv * nl, 1e-4);
  vec3 f0 = mix(vec3(0.04), albedo, metallic);
  vec3 F = f0 + (1.0 - f0) * pow(1.0 - max(dot(h, v), 0.0), 5.0);
  vec3 diffuse = (1.0 - F) * (1.0 - metallic) * albedo / PI;
  return (diffuse + D * visibility * F) * nl;
}

float SoftSunShadow(int cascade, vec3 s, vec2 offset, vec2 lo, vec2 hi);

float SunShadow(vec3 geometricNormal, float nl) {
  float depth = dot(vWorldPos - uCameraPos, uCameraForward);
  int cascade = -1;
  for (int c = 0; c < 4; ++c) {
    if (depth < uCascadeSplits[c]) {
      cascade = c;
      break;
    }
  }
  if (cascade < 0) return 1.0;
  vec3 biased = vWorldPos + geometricNormal * uCascadeTexel[cascade] * (1.5 + 2.5 * (1.0 - nl));
  vec4 p = uCascadeMatrix[cascade] * vec4(biased, 1.0);
  vec3 s = p.xyz / p.w * 0.5 + 0.5;
  if (s.z > 1.0) return 1.0;
  vec2 offset = vec2(cascade % 2, cascade / 2) * 0.5;
  vec2 lo = offset + vec2(uShadowTexel);
  vec2 hi = offset + vec2(0.5) - vec2(uShadowTexel);
  vec2 uv = offset + s.xy * 0.5;
  float reference = s.z - 0.0002;
  float lit = 0.0;
  if (uFastShadows == 1) {
    lit = texture(uShadowMap, vec3(clamp(uv, lo, hi), reference));
  } else if (uSunTanHalf > 1e-4) {
    lit = SoftSunShadow(cascade, s, offset, lo, hi);
  } else {
    for (int y = -2; y <= 2; ++y) {
      for (int x = -2; x <= 2; ++x) {
        lit += texture(uShadowMap, vec3(clamp(uv + vec2(x, y) * uShadowTexel, lo, hi), reference));
      }
    }
    lit /= 25.0;
  }
  float last = uCascadeSplits[3];
  float fade = clamp((depth - last * 0.9) / max(last * 0.1, 1e-4), 0.0, 1.0);
  return mix(lit, 1.0, fade);
}

const vec2 kPoisson[16] = vec2[](
    vec2(-0.94201624, -0.39906216), vec2(0.94558609, -0.76890725), vec2(-0.09418410, -0.92938870),
    vec2(0.34495938, 0.29387760), vec2(-0.91588581, 0.45771432), vec2(-0.81544232, -0.87912464),
    vec2(-0.38277543, 0.27676845), vec2(0.97484398, 0.75648379), vec2(0.44323325, -0.97511554),
    vec2(0.53742981, -0.47373420), vec2(-0.26496911, -0.41893023), vec2(0.79197514, 0.19090188),
    vec2(-0.24188840, 0.99706507), vec2(-0.81409955, 0.91437590), vec2(0.19984126, 0.78641367),
    vec2(0.14383161, -0.14100790));

float InterleavedNoise(vec2 pixel) { return fract(52.9829189 * fract(dot(pixel, vec2(0.06711056, 0.00583715)))); }

mat2 NoiseRotation() {
  float angle = InterleavedNoise(gl_FragCoord.xy) * 2.0 * PI;
  return mat2(cos(angle), sin(angle), -sin(angle), cos(angle));
}

// Soft sun: blocker search, then a penumbra-sized 16-tap filter (percentage-closer soft shadows).
float SoftSunShadow(int cascade, vec3 s, vec2 offset, vec2 lo, vec2 hi) {
  mat2 rotation = NoiseRotation();
  // Receiver-plane depth bias from the world-position derivatives projected into the cascade.
  vec3 dx = (uCascadeMatrix[cascade] * vec4(dFdx(vWorldPos), 0.0)).xyz * 0.5;
  vec3 dy = (uCascadeMatrix[cascade] * vec4(dFdy(vWorldPos), 0.0)).xyz * 0.5;
  dx.xy *= 0.5;
  dy.xy *= 0.5;
  float det = dx.x * dy.y - dx.y * dy.x;
  vec2 slope = vec2(0.0);
  if (abs(det) > 1e-14) {
    slope = vec2(dy.y * dx.z - dx.y * dy.z, dx.x * dy.z - dy.x * dx.z) / det;
    slope = clamp(slope, -0.5, 0.5);
  }
  vec2 uv = offset + s.xy * 0.5;
  float span = uCascadeSplits[cascade] - (cascade > 0 ? uCascadeSplits[cascade - 1] : 0.0);
  span = max(span, 1e-3);
  float search = clamp(uSunTanHalf * 2.0 * 6.0 / span, uShadowTexel, 0.03);
  float blockers = 0.0;
  float blockerDepth = 0.0;
  for (int i = 0; i < 16; ++i) {
    vec2 o = rotation * kPoisson[i] * search;
    float raw = texture(uShadowRaw, clamp(uv + o, lo, hi)).r;
    if (raw < s.z + dot(slope, o) - 0.0002) {
      blockers += 1.0;
      blockerDepth += raw;
    }
  }
  if (blockers == 0.0) return 1.0;
  blockerDepth /= blockers;
  float penumbra = clamp((s.z - blockerDepth) * uCascadeDepth[cascade] * 2.0 * uSunTanHalf / span,
                         1.5 * uShadowTexel, search);
  float lit = 0.0;
  for (int i = 0; i < 16; ++i) {
    vec2 o = rotation * kPoisson[i] * penumbra;
    lit += texture(uShadowMap, vec3(clamp(uv + o, lo, hi), s.z + dot(slope, o) - 0.0002));
  }
  return lit / 16.0;
}

// Short screen-space march towards the sun against the depth pre-pass (unit 14).
float ContactShadow(vec3 geometricNormal) {
  vec3 start = vWorldPos + geometricNormal * 0.02;
  vec3 step = -uSunDir * (0.3 / 8.0);
  float jitter = InterleavedNoise(gl_FragCoord.xy + 37.0);
  float n = uNearFar.x;
  float f = uNearFar.y;
  for (int i = 0; i < 8; ++i) {
    vec3 p = start + step * (float(i) + jitter);
    vec4 clip = uViewProj * vec4(p, 1.0);
    vec3 ndc = clip.xyz / clip.w;
    if (any(greaterThan(abs(ndc.xy), vec2(1.0)))) break;
    float d = texture(uScreenTex, ndc.xy * 0.5 + 0.5).r;
    float sceneDepth = uOrtho == 1 ? n + d * (f - n) : 2.0 * n * f / (f + n - (2.0 * d - 1.0) * (f - n));
    float stepDepth = dot(p - uCameraPos, uCameraForward);
    float behind = stepDepth - sceneDepth;
    if (behind > 0.02 + 0.002 * stepDepth && behind < 0.15) return 0.0;
  }
  return 1.0;
}

float LinearLocalDepth(float d, float far) {
  const float near = 0.05;
  return 2.0 * near * far / (far + near - (2.0 * d - 1.0) * (far - near));
}

// Local-light shadow from the light's tiles in the atlas; 1 without a tile.
float LocalShadow(GpuLight light, vec3 geometricNormal, float nl) {
#ifdef QV_NO_LAMP_SHADOWS
  return 1.0;
#endif
  int tile = int(light.params.z);
  if (tile < 0) return 1.0;
  vec3 lightPos = light.positionRadius.xyz;
  float distance = length(vWorldPos - lightPos);
  vec3 biased = vWorldPos + geometricNormal * (0.01 + distance * 0.006) * (1.0 + 2.0 * (1.0 - nl));
  vec3 offset = biased - lightPos;
  if (light.params.w < 0.5 || light.params.w > 1.5) {
    vec3 a = abs(offset);
    int axis = a.x >= a.y && a.x >= a.z ? 0 : (a.y >= a.z ? 1 : 2);
    tile += axis * 2 + (offset[axis] < 0.0 ? 1 : 0);
  }
  vec4 p = localShadowMatrices[tile] * vec4(biased, 1.0);
  vec3 s = p.xyz / p.w * 0.5 + 0.5;
  if (any(lessThan(s.xy, vec2(0.0))) || any(greaterThan(s.xy, vec2(1.0))) || s.z > 1.0) return 1.0;
  float perRow = float(max(uLocalShadowPerRow, 1));
  vec2 corner = vec2(tile % max(uLocalShadowPerRow, 1), tile / max(uLocalShadowPerRow, 1)) / perRow;
  vec2 lo = corner + vec2(uLocalShadowTexel);
  vec2 hi = corner + vec2(1.0 / perRow) - vec2(uLocalShadowTexel);
  vec2 uv = corner + s.xy / perRow;
  float reference = s.z - 0.00005;
  vec2 rows = vec2(1.0, max(uLocalShadowRowScale, 1.0));
  if (uFastShadows == 1) return texture(uLocalShadowMap, vec3(clamp(uv, lo, hi) * rows, reference));
  if (light.params.w > 1.5) {
    // Area light: penumbra from the light's size and the blockers' distance.
    float size = 2.0 * max(light.params.x, light.params.y);
    vec3 a = abs(vWorldPos - lightPos);
    float zR = max(max(a.x, a.y), a.z);
    float search = clamp(size / (4.0 * zR), uLocalShadowTexel, 0.1);
    mat2 rotation = NoiseRotation();
    float blockers = 0.0;
    float blockerDepth = 0.0;
    for (int i = 0; i < 16; ++i) {
      float raw = texture(uLocalShadowRaw, clamp(uv + rotation * kPoisson[i] * search, lo, hi) * rows).r;
      if (raw < reference) {
        blockers += 1.0;
        blockerDepth += LinearLocalDepth(raw, light.positionRadius.w);
      }
    }
    if (blockers == 0.0) return 1.0;
    blockerDepth /= blockers;
    float penumbra = clamp(size * max(zR - blockerDepth, 0.0) / max(blockerDepth, 0.001) / (4.0 * zR),
                           uLocalShadowTexel, 0.1);
    float lit = 0.0;
    for (int i = 0; i < 16; ++i) {
      lit += texture(uLocalShadowMap, vec3(clamp(uv + rotation * kPoisson[i] * penumbra, lo, hi) * rows, reference));
    }
    return lit / 16.0;
  }
  float lit = 0.0;
  for (int y = -1; y <= 1; ++y) {
    for (int x = -1; x <= 1; ++x) {
      lit += texture(uLocalShadowMap, vec3(clamp(uv + vec2(x, y) * uLocalShadowTexel, lo, hi) * rows, reference));
    }
  }
  return lit / 9.0;
}

#include "light_probes.glsl"

#ifndef QV_NO_AREA_LIGHTS
// The point of a rectangle or disk light nearest to q, in the light's plane.
vec3 ClampToArea(GpuLight light, vec3 q, vec3 axisU, vec3 axisV) {
  vec3 d = q - light.positionRadius.xyz;
  vec2 uv = vec2(dot(d, axisU), dot(d, axisV));
  vec2 halfSize = light.params.xy;
  if (light.axis.w > 0.5) {
    vec2 e = uv / halfSize;
    float len = length(e);
    if (len > 1.0) uv = e / len * halfSize;
  } else {
    uv = clamp(uv, -halfSize, halfSize);
  }
  return light.positionRadius.xyz + axisU * uv.x + axisV * uv.y;
}

vec3 AreaLight(GpuLight light, vec3 n, vec3 v, vec3 albedo, float metallic, float roughness, vec3 geometric) {
  vec3 centre = light.positionRadius.xyz;
  vec3 ln = normalize(light.direction.xyz);
  if (dot(vWorldPos - centre, ln) <= 0.0) return vec3(0.0);  // one-sided: nothing behind it
  vec3 axisU = normalize(light.axis.xyz);
  vec3 axisV = normalize(cross(ln, axisU));
  float w = light.params.x;
  float h = light.params.y;
  float area = light.axis.w > 0.5 ? PI * w * h : 4.0 * w * h;
  float ratio = length(vWorldPos - centre) / light.positionRadius.w;
  float window = clamp(1.0 - ratio * ratio * ratio * ratio, 0.0, 1.0);
  if (window <= 0.0) return vec3(0.0);

  vec3 pd = ClampToArea(light, vWorldPos - ln * dot(vWorldPos - centre, ln), axisU, axisV);
  vec3 r = reflect(-v, n);
  vec3 ps = pd;
  float rn = dot(r, ln);
  if (rn < -1e-4) {
    float t = dot(centre - vWorldPos, ln) / rn;
    if (t > 0.0) ps = ClampToArea(light, vWorldPos + r * t, axisU, axisV);
  }
  vec3 f0 = mix(vec3(0.04), albedo, metallic);
  float nv = max(dot(n, v), 1e-4);

  vec3 toD = pd - vWorldPos;
  float dd = length(toD);
  vec3 ld = toD / max(dd, 1e-4);
  float nld = max(dot(n, ld), 0.0);
  float cosD = max(dot(-ld, ln), 0.0);
  vec3 hd = normalize(v + ld);
  vec3 Fd = f0 + (1.0 - f0) * pow(1.0 - max(dot(hd, v), 0.0), 5.0);
  vec3 diffuse = (1.0 - Fd) * (1.0 - metallic) * albedo / PI * nld * cosD / (dd * dd + area / PI);

  vec3 toS = ps - vWorldPos;
  float ds = length(toS);
  vec3 ls = toS / max(ds, 1e-4);
  float nls = max(dot(n, ls), 0.0);
  float cosS = max(dot(-ls, ln), 0.0);
  vec3 hs = normalize(v + ls);
  float a = roughness * roughness;
  float aw = clamp(a + sqrt(area / PI) / (2.0 * max(ds, 1e-4)), 0.0, 1.0);
  float nh = max(dot(n, hs), 0.0);
  float aw2 = aw * aw;
  float den = nh * nh * (aw2 - 1.0) + 1.0;
  float D = aw2 / (PI * den * den) * (a * a / max(aw2, 1e-6));
  float k = a / 2.0;
  float G = (nv / (nv * (1.0 - k) + k)) * (nls / (nls * (1.0 - k) + k));
  vec3 Fs = f0 + (1.0 - f0) * pow(1.0 - max(dot(hs, v), 0.0), 5.0);
  vec3 specular = D * G / max(4.0 * nv * nls, 1e-4) * Fs * nls * cosS / (ds * ds + area / PI);

  float shadow = LocalShadow(light, geometric, max(dot(geometric, ld), 0.0));
  return (diffuse + specular) * light.color.rgb * window * shadow;
}
#endif

vec2 OctEncode(vec3 n) {
  n /= abs(n.x) + abs(n.y) + abs(n.z);
  vec2 e = n.xy;
  if (n.z < 0.0) e = (1.0 - abs(n.yx)) * vec2(n.x >= 0.0 ? 1.0 : -1.0, n.y >= 0.0 ? 1.0 : -1.0);
  return e;
}

void main() {
  vec3 interpolated = normalize(vNormal);
  vec3 dndx = dFdx(interpolated);
  vec3 dndy = dFdy(interpolated);
  float normalVariance = 0.25 * (dot(dndx, dndx) + dot(dndy, dndy));

  vec3 toCamera = uCameraPos - vWorldPos;
  if (uCameraCutout > 0.0 && length(toCamera) < uCameraCutout) discard;

  vec4 base = uBaseColor * texture(uBaseTex, clamp(vUV, uUVClamp.xy, uUVClamp.zw));
  if (uAlphaMode == 1 && base.a < uAlphaCutoff) discard;

  vec3 n = gl_FrontFacing ? interpolated : -interpolated;
#ifdef QV_NO_MOTION
  const vec2 motion = vec2(0.0);
#else
  vec2 motion = (vClipXY.xy / vWorldPosCurW.w - vClipXY.zw / vNormalPrevW.w) * 0.5;
#endif
  if (uUnlit > 0.0) {
    oColor = vec4(base.rgb * uUnlit, uAlphaMode == 2 ? base.a : 1.0);
    oSpecular = vec4(0.0, 0.0, 0.0, 1.0);
    oReflect = vec4(0.0);
    oNormalMotion = vec4(OctEncode(n), motion);
    return;
  }

  vec2 metalRough = texture(uMetalRoughTex, vUV).gb;
  float roughness = clamp(uRoughness * metalRough.x, 0.045, 1.0);
  float metallic = clamp(uMetallic * metalRough.y, 0.0, 1.0);
  float ao = texture(uOcclusionTex, vUV).r;
  if (uUseSSAO == 1) ao *= texture(uSSAO, gl_FragCoord.xy / uScreenSize).r;

  vec3 geometric = n;
  if (uHasNormalTex == 1) {
    vec3 t = vTangent.xyz - n * dot(n, vTangent.xyz);
    if (dot(t, t) > 1e-8) {
      t = normalize(t);
      vec3 b = cross(n, t) * (vTangent.w < 0.0 ? -1.0 : 1.0);
      vec3 m = texture(uNormalTex, vUV).xyz * 2.0 - 1.0;
      m.xy *= uNormalScale;
      vec3 mapped = t * m.x + b * m.y + n * m.z;
      if (dot(mapped, mapped) > 1e-8) n = normalize(mapped);
    }
  }

  float r4 = roughness * roughness * roughness * roughness;
  roughness = pow(clamp(r4 + min(2.0 * normalVariance, 0.18), 0.0, 1.0), 0.25);

  vec3 v = uOrtho == 1 ? -uCameraForward : normalize(toCamera);
  vec3 tint = base.rgb;
  vec3 albedo = base.rgb;
  if (uTransmission > 0.0) albedo *= 1.0 - uTransmission;
  float nv = max(dot(n, v), 1e-4);
  vec3 f0 = mix(vec3(0.04), albedo, metallic);

  vec3 color = vec3(0.0);
  if (uHasSun == 1) {
    vec3 l = -uSunDir;
    float nl = dot(n, l);
    if (nl > 0.0) {
      float shadow = SunShadow(geometric, max(dot(geometric, l), 0.0));
      if (uContactShadows == 1 && shadow > 0.0) shadow *= ContactShadow(geometric);
      color += Brdf(n, v, l, albedo, metallic, roughness) * uSunColor * shadow;
    }
  }

  // Clustered point, spot and area lights: the cluster of this pixel's screen tile and depth
  // slice lists {first, count} of its lights.
  if (uClusterDims.x > 0.0) {
    vec2 screen = clamp(gl_FragCoord.xy / uScreenSize, 0.0, 0.9999);
    float viewDepth = dot(vWorldPos - uCameraPos, uCameraForward);
    float slice = clamp(log(max(viewDepth, uClusterNear) / uClusterNear) * uClusterScale, 0.0, uClusterDims.z - 1.0);
    uvec2 cell = uvec2(screen * uClusterDims.xy);
    uint clusterIndex = (uint(slice) * uint(uClusterDims.y) + cell.y) * uint(uClusterDims.x) + cell.x;
    uvec2 range = clusterRanges[clusterIndex];
    for (uint i = range.x; i < range.x + range.y; ++i) {
      GpuLight light = lights[lightIndices[i]];
      if (light.params.w > 1.5) {
#ifndef QV_NO_AREA_LIGHTS
        color += AreaLight(light, n, v, albedo, metallic, roughness, geometric);
#endif
        continue;
      }
      vec3 toLight = light.positionRadius.xyz - vWorldPos;
      float d = length(toLight);
      if (d > light.positionRadius.w) continue;
      vec3 l = toLight / max(d, 1e-4);
      float ratio = d / light.positionRadius.w;
      float attenuation = clamp(1.0 - ratio * ratio * ratio * ratio, 0.0, 1.0) / max(d * d, 1e-4);
      if (light.params.w > 0.5) attenuation *= smoothstep(light.params.x, light.params.y, dot(-l, light.direction.xyz));
      if (attenuation <= 0.0 || dot(n, l) <= 0.0) continue;
      float shadow = LocalShadow(light, geometric, max(dot(geometric, l), 0.0));
      color += Brdf(n, v, l, albedo, metallic, roughness) * light.color.rgb * attenuation * shadow;
    }
  }

  vec3 envBrdf = EnvBrdf(f0, roughness, nv);
  vec3 skyIrradiance = ShIrradiance(n) * uIBL;
  vec3 irradiance = skyIrradiance;
  vec3 r = reflect(-v, n);
  vec3 specular = textureLod(uEnv, DirToUV(r), roughness * uEnvMaxLod * 0.85).rgb * envBrdf * uIBL;
  bool lightmapped = uHasLightmap == 1 && vLightmapUV.x >= 0.0;
  // GI probes light only surfaces without a lightmap.
  vec4 gi = !lightmapped && uDdgi == 1 ? DdgiIrradiance(vWorldPos, n, v) : vec4(0.0);
  if (lightmapped || uHasProbes == 1 || gi.w > 0.0) {
    vec3 baked = lightmapped ? texture(uLightmap, vLightmapUV).rgb
                 : gi.w > 0.0 ? gi.rgb
                              : ProbeIrradiance(vWorldPos + geometric * 0.1, n);
    vec3 room = uHasProbes == 1 ? ProbeIrradiance(vWorldPos + geometric * 0.1, r) : baked;
    float open = clamp(Luma(baked) / max(Luma(skyIrradiance), 1e-4), 0.0, 1.0);
    specular = mix(room * envBrdf, specular, open * (1.0 - smoothstep(0.05, 0.3, roughness)));
    irradiance = baked;
  }
  color += (irradiance * albedo * (1.0 - metallic) * (1.0 - envBrdf) + specular) * ao;

  if (uMirror == 1) {
    vec3 reflection = texture(uScreenTex, gl_FragCoord.xy / uScreenSize).rgb;
    color += (reflection * envBrdf - specular) * ao;
    specular = vec3(0.0);
  }

  if (uTransmission > 0.0) {
    vec3 refracted = refract(-v, n, 1.0 / max(uIOR, 1.0));
    vec4 clip = uViewProj * vec4(vWorldPos + refracted * 0.4, 1.0);
    vec2 uv = clamp(clip.xy / clip.w * 0.5 + 0.5, 0.001, 0.999);
    vec3 behind = textureLod(uScreenTex, uv, roughness * roughness * 6.0).rgb;
    color += behind * tint * (1.0 - envBrdf) * uTransmission;
  }

  color += uEmissive * texture(uEmissiveTex, vUV).rgb;

  float distance = uOrtho == 1 ? dot(-toCamera, uCameraForward) : length(toCamera);
  float fog = 1.0 - exp(-distance * uFogDensity);
  vec3 fogColor = ShIrradiance(normalize(vec3(-v.x, 0.05, -v.z))) * uFogIntensity;
  color = mix(color, fogColor, fog);
  if (uDebugView == 1) color = vec3(ao * 0.5);

  float keep = 1.0 - fog;
  float alpha = uAlphaMode == 2 && uTransmission <= 0.0 ? base.a : 1.0;
  oColor = vec4(color, alpha);
  oSpecular = vec4(specular * ao * keep, roughness);
  oReflect = vec4(uMirror == 1 ? vec3(0.0) : envBrdf * ao * keep, metallic);
  oNormalMotion = vec4(OctEncode(n), motion);
}
