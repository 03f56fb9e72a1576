#version 450 core
// GPU particles as camera-facing quads from the corner quad (attribute 0). Minimal for now: the
// particle pass supplies the particle buffer and the full interface.
layout(location = 0) in vec2 aCorner;

uniform mat4 uViewProj;
uniform vec3 uCamRight;
uniform vec3 uCamUp;

layout(location = 0) out vec2 vUV;

void main() {
  vUV = aCorner * 0.5 + 0.5;
  vec3 world = uCamRight * aCorner.x + uCamUp * aCorner.y;
  gl_Position = uViewProj * vec4(world, 1.0);
}
