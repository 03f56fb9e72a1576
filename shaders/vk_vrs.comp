#version 460
// Shading rates per 16 x 16 tile from last frame's colour contrast (20 bytes of push
// constants). Minimal until the variable-rate-shading pass comes: full rate everywhere.
layout(local_size_x = 8, local_size_y = 8) in;
layout(set = 0, binding = 0) uniform sampler2D uColor;
layout(set = 0, binding = 1) uniform sampler2D uMotion;
layout(set = 0, binding = 2, r8ui) uniform writeonly uimage2D uRates;
layout(set = 0, binding = 3, std430) buffer Savings { uint savedPixels[]; };
layout(set = 0, binding = 4) uniform sampler2D uDepth;
layout(push_constant) uniform VrsPush { ivec2 tiles; float threshold; float scale; uint countSavings; } vp;

void main() {
  ivec2 tile = ivec2(gl_GlobalInvocationID.xy);
  if (any(greaterThanEqual(tile, vp.tiles))) return;
  imageStore(uRates, tile, uvec4(0u));
}
