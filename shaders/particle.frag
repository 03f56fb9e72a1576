#version 450 core
// GPU particles. Minimal for now: the particle pass supplies colour, texture and lighting.
layout(location = 0) in vec2 vUV;
layout(location = 0) out vec4 oColor;

void main() { oColor = vec4(0.0); }
