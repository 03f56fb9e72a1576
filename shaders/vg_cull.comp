#version 450 core
// Virtual geometry: culls cluster jobs into indirect draws. Minimal for now; the
// virtual-geometry passes bring the real kernel.
layout(local_size_x = 64) in;

void main() {}
