// The lit mesh vertex's outputs (vk_mesh.vert writes them, vk_mesh.frag and vk_shadow.frag read
// them; QV_IO is out or in): OpenGL's packed set and its variants (pbr_outputs.glsl), which the
// instanced runs draw with here too, and the material row, which OpenGL sets per draw. The
// variants take the material from the push constants, as OpenGL does: their runs are drawn one
// material at a time, and a flat output still costs a software rasteriser a slot of every vertex
// and of every triangle's set-up.
#include "pbr_outputs.glsl"
#ifndef QV_SCENE_INSTANCES
layout(location = 5) flat QV_IO uint vMaterial;
#endif
