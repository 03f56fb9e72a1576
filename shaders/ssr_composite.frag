#version 450 core
// Reflection composite at the internal size: where the trace found something, its colour (times
// the surface's reflection weight) replaces the environment reflection the lit pass added.
// Units: 0 scene colour, 1 denoised trace, 2 specular + roughness, 3 reflection weight.
in vec2 vUV;
out vec4 oColor;

layout(binding = 0) uniform sampler2D uColor;
layout(binding = 1) uniform sampler2D uTrace;
layout(binding = 2) uniform sampler2D uSpecular;
layout(binding = 3) uniform sampler2D uReflect;

void main() {
  vec3 colour = texture(uColor, vUV).rgb;
  vec4 trace = texture(uTrace, vUV);
  if (trace.a > 0.0) {
    vec3 weight = texture(uReflect, vUV).rgb;
    vec3 environment = texture(uSpecular, vUV).rgb;
    colour = max(colour + trace.a * (trace.rgb * weight - environment), vec3(0.0));
  }
  oColor = vec4(colour, 1.0);
}
