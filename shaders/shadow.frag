#version 450 core
// Shadow maps and the depth pre-pass: depth only; the targets have no colour. With CUTOUT (linked
// to pbr.vert) an alpha-masked material cuts its holes as the surface program does.
#ifdef CUTOUT
layout(location = 3) in vec4 vUVs;  // material UV; lightmap UV
#define vUV vUVs.xy
layout(binding = 0) uniform sampler2D uBaseTex;
uniform vec4 uBaseColor;
uniform int uAlphaMode;
uniform float uAlphaCutoff;
#endif

void main() {
#ifdef CUTOUT
  vec4 base = uBaseColor * texture(uBaseTex, vUV);
  if (uAlphaMode == 1 && base.a < uAlphaCutoff) discard;
#endif
}
