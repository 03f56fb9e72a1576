#version 450 core
// Fullscreen pass: focus measurement. Minimal for now (passes its input through); the pass that
// uses it brings the real body and interface.
in vec2 vUV;
out vec4 oColor;

layout(binding = 0) uniform sampler2D uInput;

void main() { oColor = texture(uInput, vUV); }
