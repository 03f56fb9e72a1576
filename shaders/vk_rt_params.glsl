// The parameters every ray-tracing compute shader reads under Vulkan: one std140 block at
// binding 12 of the ray-tracing set (the path tracer's block at offset 0 of the frame slot's
// buffer, the GI probes' at 512). Its C++ side is vk/RtParams.h; a test compares the two.
layout(set = 0, binding = 12, std140) uniform RtParams {
  mat4 uInvViewProj;
  mat4 uRayRotation;
  vec3 uCamPos;
  uint uFrame;
  vec3 uToSun;
  float uSunCosAngle;
  vec3 uSunColor;
  float uIBL;
  vec3 uDdgiOrigin;
  float uSkyIntensity;
  vec3 uDdgiSpacing;
  float uHistoryCap;
  ivec3 uDdgiCounts;
  int uDdgiColumns;
  vec2 uDdgiIrrSize;
  vec2 uDdgiDistSize;
  vec2 uSize;
  int uRtInstanceCount;
  int uLightCount;
  int uReset;
  int uMaxBounces;
  int uRaysPerProbe;
  int uFirstProbe;
  int uProbeCount;
  float uHysteresis;
  float uMaxDistance;
  int uDdgi;
  int uProbesPerFrame;
  int uRelocate;
};
