#version 450 core
// Variable-rate shading: shading rates from last frame's luminance contrast. Minimal for now;
// only linked on GPUs with shading-rate images.
layout(local_size_x = 8, local_size_y = 8) in;

void main() {}
