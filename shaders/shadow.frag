#version 450 core
// Shadow maps: depth only; the targets have no colour.
void main() {}
