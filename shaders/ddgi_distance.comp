#version 450 core
// GI probes: this frame's rays blended into the distance atlas (16 x 16 texels a probe).
#define DDGI_DISTANCE 1
#define DDGI_RES 16
layout(local_size_x = 18, local_size_y = 18) in;
#ifdef VULKAN
layout(rg16f, binding = 16) uniform image2D uAtlas;
#else
layout(rg16f, binding = 0) uniform image2D uAtlas;
#endif

#include "ddgi_update.glsl"
