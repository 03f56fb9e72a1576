#version 460
// The physical sky into the environment map (no descriptor sets). Minimal until the environment
// pass comes with the shared atmosphere body: a flat colour from the sun.
layout(push_constant) uniform AtmospherePush {
  vec4 sunDir;     // towards the sun; w altitude (m)
  vec4 sunIllum;   // sun colour times strength; w air density factor
  vec4 ground;     // ground albedo; w dust density factor
  float ozone;     // ozone density factor
} ap;

layout(location = 0) in vec2 vUV;
layout(location = 0) out vec4 oColor;

void main() { oColor = vec4(ap.sunIllum.rgb * 0.0 + ap.ground.rgb * 0.0, 1.0); }
