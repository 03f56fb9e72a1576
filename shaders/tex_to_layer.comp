#version 450 core
// Resamples one texture into one layer of the ray scene's texture array (both renderers): every
// texel reads the source at the level of detail that matches the layer's size, whatever the
// source's format.
layout(local_size_x = 8, local_size_y = 8) in;

layout(binding = 0) uniform sampler2D uSource;
// Vulkan keeps samplers and images in one set: the layers follow the source.
#ifdef VULKAN
layout(rgba16f, binding = 1) writeonly uniform image2DArray uLayers;
#else
layout(rgba16f, binding = 0) writeonly uniform image2DArray uLayers;
#endif

// In this order Vulkan's dialect rewrite makes them its push block (vk/VkRayScene.cpp).
uniform int uLayer, uSize;

void main() {
  ivec2 p = ivec2(gl_GlobalInvocationID.xy);
  if (p.x >= uSize || p.y >= uSize) return;
  vec2 uv = (vec2(p) + 0.5) / float(uSize);
  float lod = max(0.0, log2(float(textureSize(uSource, 0).x) / float(uSize)));
  imageStore(uLayers, ivec3(p, uLayer), textureLod(uSource, uv, lod));
}
