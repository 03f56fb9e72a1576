#version 460
// Vulkan twin of pbr.frag: bindless materials and textures, lights and shadows from the scene set,
// and four targets (colour, normal and motion, reflection, reflection weight); OpenGL binds per
// draw.
// The lit surface into the four colour targets: metallic-roughness shading (GGX distribution,
// Smith visibility, Schlick Fresnel, Lambert diffuse) lit by the sun, the lights of the pixel's
// cluster (point, spot and area lights), the sky's harmonics and environment map, baked light (lightmap
// or probes, else the real-time GI probes), ambient occlusion, the chosen mirror's picture, glass,
// emission and distance fog.
// Outputs: lit colour; octahedral normal and motion; environment reflection and roughness;
// reflection weight and metallic.
#include "vk_common.glsl"
#define DDGI_FROM_FRAME
#include "ddgi.glsl"

// The inputs come packed from vk_mesh.vert; pbr_inputs.glsl unpacks them. The material row
// rides beside them, or, in the instanced runs' variants, comes with the run's draw.
#include "pbr_inputs.glsl"
#ifdef QV_SCENE_INSTANCES
uint MaterialRow() { return pc.material; }
#else
layout(location = 5) flat in uint vMaterial;
uint MaterialRow() { return vMaterial; }
#endif

layout(location = 0) out vec4 oColor;
layout(location = 1) out vec4 oNormalMotion;
layout(location = 2) out vec4 oReflection;
layout(location = 3) out vec4 oReflectionWeight;

float Luma(vec3 c) { return dot(c, vec3(0.2126, 0.7152, 0.0722)); }

vec4 Sample(int slot, vec2 uv, vec4 none) {
  return slot >= 0 ? texture(uTextures[nonuniformEXT(slot)], uv) : none;
}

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

// The point of a rectangle or disk light nearest to q, in the light's plane.
vec3 ClampToArea(Light light, vec3 q, vec3 axisU, vec3 axisV) {
  vec3 d = q - light.posRange.xyz;
  vec2 uv = vec2(dot(d, axisU), dot(d, axisV));
  vec2 halfSize = light.params.xy;
  if (light.axis.w > 0.5) {
    vec2 e = uv / halfSize;
    float len = length(e);
    if (len > 1.0) uv = e / len * halfSize;
  } else {
    uv = clamp(uv, -halfSize, halfSize);
  }
  return light.posRange.xyz + axisU * uv.x + axisV * uv.y;
}

// Area lights by representative points: the nearest point of the shape for diffuse, the point
// the reflection ray meets for specular, the irradiance normalised by (d^2 + area / pi).
vec3 AreaLight(Light light, vec3 n, vec3 v, vec3 albedo, float metallic, float roughness) {
  vec3 centre = light.posRange.xyz;
  vec3 ln = normalize(light.dir.xyz);
  if (dot(vWorldPos - centre, ln) <= 0.0) return vec3(0.0);  // one-sided
  vec3 axisU = normalize(light.axis.xyz);
  vec3 axisV = normalize(cross(ln, axisU));
  float w = light.params.x;
  float h = light.params.y;
  float area = light.axis.w > 0.5 ? PI * w * h : 4.0 * w * h;
  float ratio = length(vWorldPos - centre) / light.posRange.w;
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
  return (diffuse + specular) * light.color.rgb * window;
}

vec3 SkyIrradiance(vec3 n) {
  vec3 c[9];
  for (int i = 0; i < 9; ++i) c[i] = frame.sh[i].rgb;
  return SHEval(c, n);
}

// --- shadows ---
const vec2 kPoisson[16] = vec2[](
    vec2(-0.94201624, -0.39906216), vec2(0.94558609, -0.76890725), vec2(-0.09418410, -0.92938870),
    vec2(0.34495938, 0.29387760), vec2(-0.91588581, 0.45771432), vec2(-0.81544232, -0.87912464),
    vec2(-0.38277543, 0.27676845), vec2(0.97484398, 0.75648379), vec2(0.44323325, -0.97511554),
    vec2(0.53742981, -0.47373420), vec2(-0.26496911, -0.41893023), vec2(0.79197514, 0.19090188),
    vec2(-0.24188840, 0.99706507), vec2(-0.81409955, 0.91437590), vec2(0.19984126, 0.78641367),
    vec2(0.14383161, -0.14100790));
const float kLampNear = 0.05;
const float kTileTexel = 1.0 / 512.0;

float InterleavedNoise(vec2 pixel) { return fract(52.9829189 * fract(dot(pixel, vec2(0.06711056, 0.00583715)))); }

mat2 TapRotation() {
  float a = InterleavedNoise(gl_FragCoord.xy) * 2.0 * PI;
  return mat2(cos(a), sin(a), -sin(a), cos(a));
}

// Clip space of a shadow view into (u, v, depth 0..1), v = 0 at the image's top row.
vec3 ShadowCoord(mat4 m, vec3 p) {
  vec4 clip = m * vec4(p, 1.0);
  vec3 ndc = clip.xyz / clip.w;
  return vec3(0.5 * ndc.x + 0.5, 0.5 - 0.5 * ndc.y, 0.5 * ndc.z + 0.5);
}

// dpdx / dpdy are the world position's screen derivatives, taken where control flow is uniform.
float SunShadow(vec3 p, vec3 geometric, float nl, float viewDepth, vec3 dpdx, vec3 dpdy) {
  if (frame.sunColor.w < 0.5) return 1.0;
  int c = 0;
  while (c < 4 && frame.cascadeFar[c] < viewDepth) ++c;
  if (c >= 4) return 1.0;
  float texel = frame.params2.y;
  float tanHalf = frame.params4.w;
  float span = frame.cascadeSpan[c];
  float slopeFactor = 1.0 - clamp(nl, 0.0, 1.0);
  if (tanHalf <= 1e-4) {
    float offset = texel * (frame.cascadeFar[c] * 0.6 + 2.0) * (1.0 + 2.0 * slopeFactor);
    vec3 s = ShadowCoord(frame.cascades[c], p + geometric * offset);
    if (s.z >= 1.0) return 1.0;
    float lit = 0.0;
    for (int y = -1; y <= 1; ++y) {
      for (int x = -1; x <= 1; ++x) lit += texture(uShadow, vec4(s.xy + vec2(x, y) * texel, float(c), s.z - 0.0005));
    }
    return lit / 9.0;
  }
  // Soft shadows of a sun with a disk: blocker search, then a penumbra as wide as the disk makes it.
  vec3 s = ShadowCoord(frame.cascades[c], p + geometric * span * texel * (1.5 + 2.5 * slopeFactor));
  if (s.z >= 1.0) return 1.0;
  // Receiver plane: how depth changes with u and v across this pixel.
  vec3 sx = (frame.cascades[c] * vec4(dpdx, 0.0)).xyz * vec3(0.5, -0.5, 0.5);
  vec3 sy = (frame.cascades[c] * vec4(dpdy, 0.0)).xyz * vec3(0.5, -0.5, 0.5);
  float det = sx.x * sy.y - sx.y * sy.x;
  vec2 slope = abs(det) > 1e-12 ? vec2(sy.y * sx.z - sx.y * sy.z, sx.x * sy.z - sy.x * sx.z) / det : vec2(0.0);
  slope = clamp(slope, vec2(-0.5), vec2(0.5));
  float search = clamp(tanHalf * 2.0 * 6.0 / span, texel, 0.03);
  mat2 rotation = TapRotation();
  float blockers = 0.0;
  float blockerDepth = 0.0;
  for (int i = 0; i < 16; ++i) {
    vec2 o = rotation * kPoisson[i] * search;
    float d = texture(uShadowDepth, vec3(s.xy + o, float(c))).r;
    if (d < s.z + dot(slope, o) - 0.0002) {
      blockerDepth += d;
      blockers += 1.0;
    }
  }
  float shadow = 1.0;
  if (blockers > 0.0) {
    float distance = max(s.z - blockerDepth / blockers, 0.0) * span;  // the depth range is 2 r = span
    float penumbra = clamp(distance * 2.0 * tanHalf / span, 1.5 * texel, search);
    float lit = 0.0;
    for (int i = 0; i < 16; ++i) {
      vec2 o = rotation * kPoisson[i] * penumbra;
      lit += texture(uShadow, vec4(s.xy + o, float(c), s.z + dot(slope, o) - 0.0002));
    }
    shadow = lit / 16.0;
  }
  float last = frame.cascadeFar[3];
  return mix(shadow, 1.0, smoothstep(0.9 * last, last, viewDepth));
}

// Small-scale sun shadows the cascades are too coarse for: 8 steps over 0.3 m towards the sun
// through the depth pre-pass copy (slot 4); a step just behind the scene's surface is in shadow.
float ContactShadow(vec3 p, vec3 geometric, vec3 l) {
  vec3 start = p + geometric * 0.02;
  float jitter = InterleavedNoise(gl_FragCoord.xy + 17.0);
  for (int i = 0; i < 8; ++i) {
    vec3 s = start + l * ((float(i) + jitter) / 8.0 * 0.3);
    vec4 clip = frame.curViewProj * vec4(s, 1.0);
    vec3 ndc = clip.xyz / clip.w;
    vec2 uv = vec2(0.5 * ndc.x + 0.5, 0.5 - 0.5 * ndc.y);
    if (clip.w <= 0.0 || uv.x < 0.0 || uv.y < 0.0 || uv.x > 1.0 || uv.y > 1.0) break;
    float sceneDepth = textureLod(uTextures[4], uv, 0.0).r;
    vec4 scene = frame.invViewProj * vec4(ndc.xy, 2.0 * sceneDepth - 1.0, 1.0);
    float stepDistance = dot(s - frame.cameraPos.xyz, frame.cameraForward.xyz);
    float behind = stepDistance - dot(scene.xyz / scene.w - frame.cameraPos.xyz, frame.cameraForward.xyz);
    if (behind > 0.02 + 0.002 * stepDistance && behind < 0.15) return 0.0;
  }
  return 1.0;
}

// A tile's UV inset by one texel, into the atlas.
vec2 AtlasUV(int tile, vec2 uv) {
  float perRow = frame.params3.w;
  uv = clamp(uv, vec2(kTileTexel), vec2(1.0 - kTileTexel));
  return (vec2(float(tile % int(perRow)), float(tile / int(perRow))) + uv) / perRow;
}

float LampShadow(Light light, vec3 p, vec3 geometric, float nl) {
#ifdef QV_NO_LAMP_SHADOWS
  return 1.0;
#endif
  if (light.params.z < 0.0) return 1.0;
  vec3 lightPos = light.posRange.xyz;
  float distance = length(lightPos - p);
  vec3 q = p + geometric * (0.01 + distance * 0.006) * (1.0 + 2.0 * (1.0 - clamp(nl, 0.0, 1.0)));
  int tile = int(light.params.z + 0.5);
  int type = int(light.params.w + 0.5);
  float z = 0.0;
  if (type != 1) {
    vec3 d = q - lightPos;
    vec3 a = abs(d);
    int face;
    if (a.x >= a.y && a.x >= a.z) {
      face = d.x >= 0.0 ? 0 : 1;
      z = a.x;
    } else if (a.y >= a.z) {
      face = d.y >= 0.0 ? 2 : 3;
      z = a.y;
    } else {
      face = d.z >= 0.0 ? 4 : 5;
      z = a.z;
    }
    tile += face;
  }
  vec3 s = ShadowCoord(lampMatrices[tile], q);
  if (s.x < 0.0 || s.y < 0.0 || s.x > 1.0 || s.y > 1.0 || s.z > 1.0) return 1.0;
  float atlasTexel = kTileTexel / frame.params3.w;
  if (type != 2) {
    float lit = 0.0;
    for (int y = -1; y <= 1; ++y) {
      for (int x = -1; x <= 1; ++x)
        lit += texture(uLampShadow, vec3(AtlasUV(tile, s.xy + vec2(x, y) * kTileTexel), s.z - 0.00005));
    }
    return lit / 9.0;
  }
  // Area lamps: soft shadows as wide as the lamp makes them, in metres along the face's axis.
  float far = max(0.2, light.posRange.w);
  float lightSize = 2.0 * max(light.params.x, light.params.y);
  z = max(z, 1e-4);
  float search = clamp(lightSize / (4.0 * z), kTileTexel, 0.1);
  mat2 rotation = TapRotation();
  float blocker = 0.0;
  float blockers = 0.0;
  for (int i = 0; i < 16; ++i) {
    vec2 o = rotation * kPoisson[i] * search;
    float d = texture(uLampDepth, AtlasUV(tile, s.xy + o)).r;
    if (d < s.z - 0.00005) {
      float ndc = 2.0 * d - 1.0;
      blocker += 2.0 * kLampNear * far / (far + kLampNear - ndc * (far - kLampNear));
      blockers += 1.0;
    }
  }
  if (blockers == 0.0) return 1.0;
  blocker /= blockers;
  float penumbra = clamp(lightSize * max(z - blocker, 0.0) / max(blocker, 0.001) / (4.0 * z), kTileTexel, 0.1);
  float lit = 0.0;
  for (int i = 0; i < 16; ++i) {
    vec2 o = rotation * kPoisson[i] * penumbra;
    lit += texture(uLampShadow, vec3(AtlasUV(tile, s.xy + o), s.z - 0.00005));
  }
  return lit / 16.0;
}

void main() {
  Material m = materials[MaterialRow()];
  vec3 dpdx = dFdx(vWorldPos);
  vec3 dpdy = dFdy(vWorldPos);
  vec3 interpolated = normalize(vNormal);
  vec3 dndx = dFdx(interpolated);
  vec3 dndy = dFdy(interpolated);
  float normalVariance = 0.25 * (dot(dndx, dndx) + dot(dndy, dndy));

  vec3 toCamera = frame.cameraPos.xyz - vWorldPos;
  bool ortho = frame.cameraPos.w > 0.5;
  if (m.params2.y > 0.0 && length(toCamera) < m.params2.y) demote;

  vec4 base = m.baseColor * Sample(m.tex.x, clamp(vUV, m.uvClamp.xy, m.uvClamp.zw), vec4(1.0));
  int alphaMode = int(m.params.w + 0.5);
  if (alphaMode == 1 && base.a < m.params.z) demote;

  vec3 n = gl_FrontFacing ? interpolated : -interpolated;
#ifdef QV_NO_MOTION
  vec2 motion = vec2(0.0);
#else
  vec2 motion = pc.view == 0u ? Motion(vec4(vClipXY.xy, 0.0, vWorldPosCurW.w), vec4(vClipXY.zw, 0.0, vNormalPrevW.w))
                              : vec2(0.0);
#endif
  if (m.params3.x > 0.0) {
    // Unlit sprites show their own colours.
    oColor = vec4(base.rgb * m.params3.x, alphaMode == 2 ? base.a : 1.0);
    oNormalMotion = vec4(OctEncode(n), motion);
    oReflection = vec4(0.0, 0.0, 0.0, 1.0);
    oReflectionWeight = vec4(0.0);
    return;
  }

  vec2 metalRough = Sample(m.tex.y, vUV, vec4(1.0)).gb;
  float roughness = clamp(m.params.y * metalRough.x, 0.045, 1.0);
  float metallic = clamp(m.params.x * metalRough.y, 0.0, 1.0);
  float ao = Sample(int(m.params2.x), vUV, vec4(1.0)).r;
  if (frame.params3.x > 0.5 && m.params3.y < 0.5) {
    ao *= texture(uAO, gl_FragCoord.xy / frame.params3.yz).r;
  }

  vec3 geometric = n;
  if (m.tex.z >= 0) {
    vec3 t = vTangent.xyz - n * dot(n, vTangent.xyz);
    if (dot(t, t) > 1e-8) {
      t = normalize(t);
      vec3 b = cross(n, t) * (vTangent.w < 0.0 ? -1.0 : 1.0);
      vec3 mapped = Sample(m.tex.z, vUV, vec4(0.5, 0.5, 1.0, 1.0)).xyz * 2.0 - 1.0;
      mapped.xy *= m.emissive.w;
      mapped = t * mapped.x + b * mapped.y + n * mapped.z;
      if (dot(mapped, mapped) > 1e-8) n = normalize(mapped);
    }
  }

  // Specular anti-aliasing: curved, small surfaces widen their highlight.
  float r4 = roughness * roughness * roughness * roughness;
  roughness = pow(clamp(r4 + min(2.0 * normalVariance, 0.18), 0.0, 1.0), 0.25);

  vec3 v = ortho ? -frame.cameraForward.xyz : normalize(toCamera);
  vec3 tint = base.rgb;
  vec3 albedo = base.rgb;
  float transmission = m.params2.z;
  if (transmission > 0.0) albedo *= 1.0 - transmission;
  int debugView = int(frame.params4.z + 0.5);
  if (debugView == 3) albedo = vec3(0.8);
  float nv = max(dot(n, v), 1e-4);
  vec3 f0 = mix(vec3(0.04), albedo, metallic);

  vec3 color = vec3(0.0);
  float viewDepth = dot(-toCamera, frame.cameraForward.xyz);
  if (frame.sunDir.w > 0.5) {
    vec3 l = -frame.sunDir.xyz;
    if (dot(n, l) > 0.0) {
      float shadow = SunShadow(vWorldPos, geometric, dot(geometric, l), viewDepth, dpdx, dpdy);
      // Not on sprites (no AO), mirrors or glass; the mirror's view has w = 0.
      bool contact = frame.cameraForward.w > 0.5 && m.params3.y < 0.5 && m.params3.z < 0.5 && m.params2.z <= 0.0;
      if (contact && shadow > 0.0) shadow *= ContactShadow(vWorldPos, geometric, l);
      color += Brdf(n, v, l, albedo, metallic, roughness) * frame.sunColor.rgb * shadow;
    }
  }

  // Point, spot and area lights: those of this pixel's cluster (its screen tile, rows counted
  // from the bottom as the build counts them, and its depth slice), in list order.
  uvec2 range = ClusterRange(vec2(gl_FragCoord.x / frame.params3.y, 1.0 - gl_FragCoord.y / frame.params3.z), viewDepth);
  for (uint k = range.x; k < range.x + range.y; ++k) {
    Light light = lights[lightIndices[k]];
    if (light.params.w > 1.5) {
#ifndef QV_NO_AREA_LIGHTS
      vec3 area = AreaLight(light, n, v, albedo, metallic, roughness);
      if (dot(area, area) > 0.0) {
        vec3 l = normalize(light.posRange.xyz - vWorldPos);
        area *= LampShadow(light, vWorldPos, geometric, dot(geometric, l));
      }
      color += area;
#endif
      continue;
    }
    vec3 toLight = light.posRange.xyz - vWorldPos;
    float d = length(toLight);
    if (d > light.posRange.w) continue;
    vec3 l = toLight / max(d, 1e-4);
    float ratio = d / light.posRange.w;
    float attenuation = clamp(1.0 - ratio * ratio * ratio * ratio, 0.0, 1.0) / max(d * d, 1e-4);
    if (light.params.w > 0.5) attenuation *= smoothstep(light.params.x, light.params.y, dot(-l, light.dir.xyz));
    if (attenuation <= 0.0 || dot(n, l) <= 0.0) continue;
    color += Brdf(n, v, l, albedo, metallic, roughness) * light.color.rgb * attenuation *
             LampShadow(light, vWorldPos, geometric, dot(geometric, l));
  }

  float ibl = frame.params.x;
  vec3 envBrdf = EnvBrdf(f0, roughness, nv);
  vec3 skyIrradiance = SkyIrradiance(n) * ibl;
  vec3 irradiance = skyIrradiance;
  vec3 r = reflect(-v, n);
  vec3 specular = textureLod(uEnv, DirToUV(r), roughness * frame.params.w * 0.85).rgb * envBrdf * ibl;
  bool lightmapped = frame.params4.x > 0.5 && vLightmapUV.x >= 0.0;
  bool probes = frame.probeDims.w > 0.5;
  // GI probes light only surfaces without a lightmap.
  vec4 gi = !lightmapped && uDdgi == 1 ? DdgiIrradiance(vWorldPos, n, v) : vec4(0.0);
  if (lightmapped || probes || gi.w > 0.0) {
    vec3 baked = lightmapped ? texture(uLightmap, vLightmapUV).rgb
                 : gi.w > 0.0 ? gi.rgb
                              : ProbeIrradiance(vWorldPos + geometric * 0.1, n);
    vec3 room = probes ? ProbeIrradiance(vWorldPos + geometric * 0.1, r) : baked;
    float open = clamp(Luma(baked) / max(Luma(skyIrradiance), 1e-4), 0.0, 1.0);
    specular = mix(room * envBrdf, specular, open * (1.0 - smoothstep(0.05, 0.3, roughness)));
    irradiance = baked;
  }
  color += (irradiance * albedo * (1.0 - metallic) * (1.0 - envBrdf) + specular) * ao;

  bool mirror = m.params3.z > 0.5;
  if (mirror) {
    vec3 reflection = texture(uTextures[3], gl_FragCoord.xy / frame.params3.yz).rgb;
    color += (reflection * envBrdf - specular) * ao;
    specular = vec3(0.0);
  }

  if (transmission > 0.0) {
    vec3 refracted = refract(-v, n, 1.0 / max(m.params2.w, 1.0));
    vec4 clip = frame.viewProj * vec4(vWorldPos + refracted * 0.4, 1.0);
    vec2 ndc = clip.xy / clip.w;
    vec2 uv = clamp(vec2(0.5 * ndc.x + 0.5, 0.5 - 0.5 * ndc.y), 0.001, 0.999);
    vec3 behind = textureLod(uTextures[2], uv, roughness * roughness * 6.0).rgb;
    color += behind * tint * (1.0 - envBrdf) * transmission;
  }

  color += m.emissive.rgb * Sample(m.tex.w, vUV, vec4(1.0)).rgb;

  float distance = ortho ? dot(-toCamera, frame.cameraForward.xyz) : length(toCamera);
  float fog = 1.0 - exp(-distance * frame.params.y);
  vec3 fogColor = SkyIrradiance(normalize(vec3(-v.x, 0.05, -v.z))) * frame.params.z;
  color = mix(color, fogColor, fog);
  if (debugView == 2) color = base.rgb;
  if (debugView == 4) color = n * 0.5 + 0.5;

  float keep = 1.0 - fog;
  float alpha = alphaMode == 2 && transmission <= 0.0 ? base.a : 1.0;
  oColor = vec4(color, alpha);
  oNormalMotion = vec4(OctEncode(n), motion);
  oReflection = vec4(specular * ao * keep, roughness);
  oReflectionWeight = vec4(mirror ? vec3(0.0) : envBrdf * ao * keep, metallic);
}
