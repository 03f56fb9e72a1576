#version 450 core
// The physical sky into the environment map (512 x 256, equirectangular, row 0 the zenith): one
// fullscreen triangle, every texel the radiance arriving from its direction.
in vec2 vUV;
out vec4 oColor;

uniform vec3 uSunDir, uSunIllum, uGround;
uniform float uAir, uDust, uOzone, uAltitude;

#include "atmosphere_body.glsl"

void main() {
  // vUV runs bottom-up; the map's row 0 (texture v 0) is the zenith.
  vec3 rd = AtmosphereUVToDir(vec2(vUV.x, vUV.y));
  oColor = vec4(AtmosphereRadiance(rd, uSunDir, uSunIllum, uGround, uAir, uDust, uOzone, uAltitude), 1.0);
}
