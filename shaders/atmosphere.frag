#version 450 core
// The physical sky into the environment map (512 x 256, equirectangular, row 0 the zenith): one
// fullscreen triangle, every texel the radiance arriving from its direction. Both renderers run
// this source.
in vec2 vUV;
out vec4 oColor;

// In this order Vulkan's dialect rewrite makes them its 52-byte push block (vk/VkEnvironment.cpp).
uniform vec3 uSunDir;
uniform float uAltitude;
uniform vec3 uSunIllum;
uniform float uAir;
uniform vec3 uGround;
uniform float uDust;
uniform float uOzone;

#include "atmosphere_body.glsl"

void main() {
  // vUV 0 is the map's row 0 (texture v 0), the zenith: OpenGL's bottom row, Vulkan's top one.
  vec3 rd = AtmosphereUVToDir(vec2(vUV.x, vUV.y));
  oColor = vec4(AtmosphereRadiance(rd, uSunDir, uSunIllum, uGround, uAir, uDust, uOzone, uAltitude), 1.0);
}
