#version 450 core
// Lit surfaces: metallic-roughness shading (GGX distribution, Smith visibility, Schlick Fresnel)
// lit by the sun with cascaded shadows, clustered local lights, image-based light from the sky's
// harmonics and environment map, baked light (lightmap or probes), ambient occlusion, mirrors,
// transmission, emission and distance fog. Four outputs: lit colour; image-based specular and
// roughness; what a screen-space reflection is multiplied by and metallic; the octahedral normal
// and the motion vector.
layout(location = 0) in vec3 vWorldPos;
layout(location = 1) in vec3 vNormal;
layout(location = 2) in vec4 vTangent;
layout(location = 3) in vec2 vUV;
layout(location = 4) in vec2 vLightmapUV;
layout(location = 5) in vec4 vCurClip;
layout(location = 6) in vec4 vPrevClip;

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
layout(binding = 11) uniform sampler3D uProbes;
layout(binding = 12) uniform sampler2D uLocalShadowRaw;
layout(binding = 13) uniform sampler2D uShadowRaw;
layout(binding = 14) uniform sampler2D uScreenTex;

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
uniform int uHasProbes;
uniform vec3 uProbeOrigin;
uniform float uProbeSpacing;
uniform vec3 uProbeDims;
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
  vec2 motion = (vCurClip.xy / vCurClip.w - vPrevClip.xy / vPrevClip.w) * 0.5;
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
    if (nl > 0.0) color += Brdf(n, v, l, albedo, metallic, roughness) * uSunColor * SunShadow(geometric, nl);
  }

  // Clustered point and spot lights (the light clusters fill uClusterDims; zero means none).
  if (uClusterDims.x > 0.0) {
    vec2 screen = clamp(gl_FragCoord.xy / uScreenSize, 0.0, 0.9999);
    float viewDepth = dot(vWorldPos - uCameraPos, uCameraForward);
    float slice = clamp(log(max(viewDepth, uClusterNear) / uClusterNear) * uClusterScale, 0.0, uClusterDims.z - 1.0);
    uvec3 cell = uvec3(uvec2(screen * uClusterDims.xy), uint(slice));
    uint clusterIndex = cell.x + uint(uClusterDims.x) * (cell.y + uint(uClusterDims.y) * cell.z);
    uvec2 range = clusterRanges[clusterIndex];
    for (uint i = range.x; i < range.x + range.y; ++i) {
      GpuLight light = lights[lightIndices[i]];
      if (light.params.w > 1.5) continue;  // area lights: only in the area-light program
      vec3 toLight = light.positionRadius.xyz - vWorldPos;
      float d = length(toLight);
      if (d > light.positionRadius.w) continue;
      vec3 l = toLight / max(d, 1e-4);
      float ratio = d / light.positionRadius.w;
      float attenuation = clamp(1.0 - ratio * ratio * ratio * ratio, 0.0, 1.0) / max(d * d, 1e-4);
      if (light.params.w > 0.5) attenuation *= smoothstep(light.params.x, light.params.y, dot(-l, light.direction.xyz));
      if (attenuation <= 0.0 || dot(n, l) <= 0.0) continue;
      color += Brdf(n, v, l, albedo, metallic, roughness) * light.color.rgb * attenuation;
    }
  }

  vec3 envBrdf = EnvBrdf(f0, roughness, nv);
  vec3 skyIrradiance = ShIrradiance(n) * uIBL;
  vec3 irradiance = skyIrradiance;
  vec3 r = reflect(-v, n);
  vec3 specular = textureLod(uEnv, DirToUV(r), roughness * uEnvMaxLod * 0.85).rgb * envBrdf * uIBL;
  bool lightmapped = uHasLightmap == 1 && vLightmapUV.x >= 0.0;
  if (lightmapped) {
    vec3 baked = texture(uLightmap, vLightmapUV).rgb;
    float open = clamp(Luma(baked) / max(Luma(skyIrradiance), 1e-4), 0.0, 1.0);
    specular = mix(baked * envBrdf, specular, open * (1.0 - smoothstep(0.05, 0.3, roughness)));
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
