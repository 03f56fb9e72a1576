#version 450 core
// Clustered lights: assigns the frame's lights to view-space clusters. Minimal for now; the
// light clusters bring the real kernel.
layout(local_size_x = 64) in;

void main() {}
