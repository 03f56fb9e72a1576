// Shading for traced rays (after raytrace.glsl): random numbers, the sky, the metallic-roughness
// BRDF and direct light from the sun and one lamp with shadow rays. The light list (GpuLight
// records) is at storage binding 0, the environment map on unit 6 (Vulkan: binding 11).
struct GpuLight {
  vec4 posRange;
  vec4 color;
  vec4 dir;
  vec4 params;  // cos outer, cos inner, shadow tile, type (0 point, 1 spot, 2 area)
  vec4 axis;
};
layout(std430, binding = 0) readonly buffer LightBuffer { GpuLight rtLights[]; };
#ifdef VULKAN
#include "vk_rt_params.glsl"
layout(binding = 11) uniform sampler2D uEnv;
#else
layout(binding = 6) uniform sampler2D uEnv;

uniform int uLightCount;
uniform vec3 uToSun, uSunColor;
uniform float uSunCosAngle, uIBL;
#endif

#define RT_PI 3.14159265358979

uint gSeed = 0u;

uint Pcg(uint v) {
  uint state = v * 747796405u + 2891336453u;
  uint word = ((state >> ((state >> 28u) + 4u)) ^ state) * 277803737u;
  return (word >> 22u) ^ word;
}

float Rand() {
  gSeed = Pcg(gSeed);
  return float(gSeed) / 4294967296.0;
}

// The equirectangular mapping of the environment map (row 0 the zenith).
vec2 DirToUV(vec3 d) {
  float phi = atan(-d.z, d.x);
  float lat = asin(clamp(d.y, -1.0, 1.0));
  return vec2(0.5 - phi / (2.0 * RT_PI), 0.5 - lat / RT_PI);
}

vec3 Sky(vec3 d, float strength) { return textureLod(uEnv, DirToUV(d), 0.0).rgb * strength; }

void Basis(vec3 n, out vec3 t, out vec3 b) {
  float s = n.z >= 0.0 ? 1.0 : -1.0;
  float a = -1.0 / (s + n.z);
  float c = n.x * n.y * a;
  t = vec3(1.0 + s * n.x * n.x * a, s * c, -s * n.x);
  b = vec3(c, s + n.y * n.y * a, -n.y);
}

vec3 ReflectanceTerm(vec3 f0, float c) { return f0 + (1.0 - f0) * pow(1.0 - c, 5.0); }

float DGgx(float nh, float a) {
  float a2 = a * a;
  float k = nh * nh * (a2 - 1.0) + 1.0;
  return a2 / (RT_PI * k * k);
}

float MaskingTerm(float nv, float nl, float a) {
  float k = a / 2.0;
  return (nv / (nv * (1.0 - k) + k)) * (nl / (nl * (1.0 - k) + k));
}

// Reflected light per unit of incoming light, cosine included.
vec3 Brdf(RtSurface s, vec3 V, vec3 L) {
  float nl = dot(s.normal, L);
  if (nl <= 0.0) return vec3(0.0);
  float nv = max(dot(s.normal, V), 1e-4);
  vec3 H = normalize(V + L);
  float nh = max(dot(s.normal, H), 0.0);
  float vh = max(dot(V, H), 0.0);
  float a = s.roughness * s.roughness;
  vec3 f0 = mix(vec3(0.04), s.albedo, s.metallic);
  vec3 F = ReflectanceTerm(f0, vh);
  vec3 specular = DGgx(nh, a) * MaskingTerm(nv, nl, a) * F / (4.0 * nv * nl);
  vec3 diffuse = (1.0 - F) * (1.0 - s.metallic) * s.albedo / RT_PI;
  return (diffuse + specular) * nl;
}

// The sun through a random point of its disc and one lamp picked at random (weighted by the lamp
// count), each with a shadow ray.
vec3 DirectLight(RtSurface s, vec3 V) {
  vec3 p = s.position + s.geoNormal * 1e-3;
  vec3 sum = vec3(0.0);
  if (dot(uSunColor, uSunColor) > 0.0) {
    vec3 t, b;
    Basis(uToSun, t, b);
    float cosT = mix(1.0, uSunCosAngle, Rand());
    float sinT = sqrt(max(0.0, 1.0 - cosT * cosT));
    float phi = 2.0 * RT_PI * Rand();
    vec3 L = normalize(t * cos(phi) * sinT + b * sin(phi) * sinT + uToSun * cosT);
    if (dot(s.normal, L) > 0.0 && dot(s.geoNormal, L) > 0.0 && !RtOccluded(p, L, 1e30)) {
      sum += Brdf(s, V, L) * uSunColor;
    }
  }
  if (uLightCount > 0) {
    int i = min(int(Rand() * float(uLightCount)), uLightCount - 1);
    GpuLight light = rtLights[i];
    vec3 toL = light.posRange.xyz - s.position;
    float d2 = max(dot(toL, toL), 1e-4);
    float d = sqrt(d2);
    vec3 L = toL / d;
    float atten = 1.0 / d2;
    if (light.posRange.w > 0.0) {
      float ratio = d / light.posRange.w;
      float f = clamp(1.0 - ratio * ratio * ratio * ratio, 0.0, 1.0);
      atten *= f * f;
    }
    if (light.params.w > 1.5) {
      atten *= max(dot(-L, light.dir.xyz), 0.0);
    } else if (light.params.w > 0.5) {
      atten *= smoothstep(light.params.x, light.params.y, dot(-L, light.dir.xyz));
    }
    if (atten > 0.0 && dot(s.normal, L) > 0.0 && !RtOccluded(p, L, d - 2e-3)) {
      sum += Brdf(s, V, L) * light.color.rgb * atten * float(uLightCount);
    }
  }
  return sum;
}
