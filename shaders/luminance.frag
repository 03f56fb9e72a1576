#version 450 core
// Log luminance for auto exposure: each cell of the 64 x 64 target averages the natural log of the
// Rec. 709 luma of 16 samples on a 4 x 4 grid, so small bright spots still count. Unit 0: the HDR
// image.
in vec2 vUV;
out vec4 oColor;

layout(binding = 0) uniform sampler2D uHdr;

uniform vec2 uCell;

void main() {
  float sum = 0.0;
  for (int y = 0; y < 4; ++y) {
    for (int x = 0; x < 4; ++x) {
      vec2 uv = vUV + (vec2(x, y) - 1.5) * 0.25 * uCell;
      float luma = dot(texture(uHdr, uv).rgb, vec3(0.2126, 0.7152, 0.0722));
      // NaN fails the comparison inside max and would poison the mean: count it as black.
      if (!(luma >= 0.0) || isinf(luma)) luma = 0.0;
      sum += log(max(luma, 1e-4));
    }
  }
  oColor = vec4(sum / 16.0, 0.0, 0.0, 1.0);
}
