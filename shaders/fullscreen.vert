#version 450 core
// One attribute-less triangle that covers the whole viewport: draw three vertices with an empty
// vertex array. vUV runs 0..1 across the screen: 0, 0 at the bottom left in OpenGL; Vulkan, which
// compiles this source through its dialect rewrite, has 0, 0 at the top left with a normal
// viewport (the bottom left with the scene's flipped one).
out vec2 vUV;

void main() {
  vec2 corner = vec2(float((gl_VertexID << 1) & 2), float(gl_VertexID & 2));
  vUV = corner;
  gl_Position = vec4(corner * 2.0 - 1.0, 0.0, 1.0);
}
