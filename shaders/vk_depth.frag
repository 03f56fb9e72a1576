#version 460
// Depth-only passes of surfaces that cut no holes: nothing to shade, the depth is the rasteriser's.
void main() {}
