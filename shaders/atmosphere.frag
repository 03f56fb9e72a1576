#version 450 core
// Physical sky: single scattering of sunlight through air, haze and ozone into the environment
// map. Minimal for now (black); the environment's atmosphere brings the scattering body.
in vec2 vUV;
out vec4 oColor;

uniform vec3 uSunDir;
uniform vec3 uSunIllum;
uniform vec3 uGround;
uniform float uAir, uDust, uOzone, uAltitude;

void main() { oColor = vec4(0.0, 0.0, 0.0, 1.0); }
