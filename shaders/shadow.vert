#version 450 core
// Depth-only views (sun cascades, local-light shadow tiles, depth pre-pass). Minimal for now:
// instanced or single-object positions into uViewProj; skinning and morphs arrive with the
// shadow pass.
layout(location = 0) in vec3 aPosition;
layout(location = 2) in vec2 aUV;
layout(location = 6) in uint aInstance;

layout(std430, binding = 5) readonly buffer Models { mat4 models[]; };

uniform mat4 uViewProj;
uniform mat4 uModel;
uniform int uInstanced;

layout(location = 0) out vec2 vUV;

void main() {
  mat4 model = uInstanced == 1 ? models[aInstance] : uModel;
  vUV = aUV;
  gl_Position = uViewProj * (model * vec4(aPosition, 1.0));
}
