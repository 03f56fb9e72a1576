#version 460
// Vulkan twin of shadow.frag: a masked material's cutoff and texture come from the bindless
// material array, where OpenGL sets them per draw under CUTOUT.
// Depth-only passes (pre-pass, cascades, lamp tiles): masked materials cut their holes.
#include "vk_common.glsl"

#define QV_IO in
#include "vk_mesh_outputs.glsl"

void main() {
  Material m = materials[vMaterial];
  if (m.params.w == 1.0) {
    float alpha = m.baseColor.a;
    if (m.tex.x >= 0) alpha *= texture(uTextures[nonuniformEXT(m.tex.x)], vUVs.xy).a;
    if (alpha < m.params.z) demote;
  }
}
