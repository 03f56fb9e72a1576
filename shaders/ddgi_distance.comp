#version 450 core
// GI probes: this frame's rays blended into the distance atlas (16 x 16 texels a probe).
#define DDGI_DISTANCE 1
#define DDGI_RES 16
layout(local_size_x = 18, local_size_y = 18) in;
layout(rg16f, binding = 0) uniform image2D uAtlas;

#include "ddgi_update.glsl"
