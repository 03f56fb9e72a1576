#version 460
// One triangle over the whole target without a vertex buffer; UV y 0 is the top of the target
// with a normal viewport (the bottom with the scene's flipped one).
layout(location = 0) out vec2 vUV;

void main() {
  vec2 p = vec2((gl_VertexIndex << 1) & 2, gl_VertexIndex & 2);
  vUV = p;
  gl_Position = vec4(2.0 * p - 1.0, 0.0, 1.0);
}
