#version 460
// Resamples one texture into one layer of the ray scene's texture array (Vulkan): every texel
// reads the source at the level of detail nearest the layer's size, whatever the source's format.
layout(local_size_x = 8, local_size_y = 8) in;

layout(set = 0, binding = 0) uniform sampler2D uSource;
layout(set = 0, binding = 1, rgba16f) writeonly uniform image2DArray uLayers;

layout(push_constant) uniform Push {
  int layer;
  int size;
} pc;

void main() {
  ivec2 p = ivec2(gl_GlobalInvocationID.xy);
  if (p.x >= pc.size || p.y >= pc.size) return;
  vec2 uv = (vec2(p) + 0.5) / float(pc.size);
  float lod = max(0.0, log2(float(textureSize(uSource, 0).x) / float(pc.size)));
  imageStore(uLayers, ivec3(p, pc.layer), textureLod(uSource, uv, lod));
}
