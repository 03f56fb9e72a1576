#version 450 core
// GI probes: this frame's rays blended into the irradiance atlas (8 x 8 texels a probe).
#define DDGI_DISTANCE 0
#define DDGI_RES 8
layout(local_size_x = 10, local_size_y = 10) in;
#ifdef VULKAN
layout(rgba16f, binding = 16) uniform image2D uAtlas;
#else
layout(rgba16f, binding = 0) uniform image2D uAtlas;
#endif

#include "ddgi_update.glsl"
