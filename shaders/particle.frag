#version 450 core
// GPU particles: the emitter's texture, or a round spot without one, times the particle's
// colour; soft particles fade where they meet the scene's depth.
layout(location = 0) in vec2 vUV;
layout(location = 1) in vec2 vCorner;
layout(location = 2) in vec4 vColor;
layout(location = 3) in float vViewDepth;

layout(location = 0) out vec4 oColor;

layout(binding = 0) uniform sampler2D uTexture;
layout(binding = 1) uniform sampler2D uDepth;

uniform int uHasTexture;
uniform int uSoft;
uniform float uNear;
uniform float uFar;
uniform int uOrtho;
uniform vec2 uScreenSize;

float LinearDepth(float d) {
  if (uOrtho == 1) return uNear + d * (uFar - uNear);
  float z = d * 2.0 - 1.0;
  return 2.0 * uNear * uFar / (uFar + uNear - z * (uFar - uNear));
}

void main() {
  vec4 color = uHasTexture == 1 ? texture(uTexture, vUV) : vec4(1.0, 1.0, 1.0, smoothstep(1.0, 0.2, length(vCorner)));
  color *= vColor;
  if (uSoft == 1) {
    float scene = LinearDepth(texelFetch(uDepth, ivec2(gl_FragCoord.xy), 0).r);
    color.a *= clamp((scene - vViewDepth) * 2.0, 0.0, 1.0);
  }
  if (color.a < 0.003) discard;
  oColor = color;
}
