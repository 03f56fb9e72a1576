// The lit mesh vertex's outputs (vk_mesh.vert writes them, vk_mesh.frag and vk_shadow.frag read
// them; QV_IO is out or in): OpenGL's packed set and its variants (pbr_outputs.glsl), which the
// instanced runs draw with here too, and the material row, which OpenGL sets per draw.
#include "pbr_outputs.glsl"
layout(location = 5) flat QV_IO uint vMaterial;
