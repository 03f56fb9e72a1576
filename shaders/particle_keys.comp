#version 450 core
// GPU particles: particle keys. Minimal for now: the particle pass builds the real kernel.
layout(local_size_x = 256) in;

void main() {}
