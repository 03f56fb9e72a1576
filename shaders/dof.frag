#version 450 core
// Depth-of-field blur at half the output size: a lens-like circle of confusion per depth, and 31
// samples on a golden-angle spiral. A sample behind the centre blurs no more than the centre, so
// sharp things in front keep their edges. Output: blurred colour and the centre's CoC (pixels).
// Units: 0 colour, 1 depth, 2 focus distance (1 x 1).
in vec2 vUV;
out vec4 oColor;

layout(binding = 0) uniform sampler2D uColor;
layout(binding = 1) uniform sampler2D uDepth;
layout(binding = 2) uniform sampler2D uFocus;

uniform float uNear, uFar, uLens, uFocal, uMaxCoc;
uniform vec2 uTexel;

float Linear(float d) { return uNear * uFar / (uFar - d * (uFar - uNear)); }

float Coc(float d, float focus) {
  return min(uLens * abs(d - focus) / (d * max(focus - uFocal, 0.001)) * 0.5, uMaxCoc);
}

void main() {
  float focus = texelFetch(uFocus, ivec2(0), 0).r;
  float centreDepth = Linear(texture(uDepth, vUV).r);
  float c0 = Coc(centreDepth, focus);
  vec3 sum = texture(uColor, vUV).rgb;
  float weights = 1.0;
  float spread = max(c0, uMaxCoc * 0.5);
  for (int i = 1; i < 32; ++i) {
    float angle = float(i) * 2.39996323;
    float radius = sqrt(float(i) / 32.0) * spread;
    vec2 uv = vUV + vec2(cos(angle), sin(angle)) * radius * uTexel;
    float depth = Linear(texture(uDepth, uv).r);
    float coc = Coc(depth, focus);
    if (depth > centreDepth) coc = min(coc, c0);
    float w = clamp(coc - radius + 1.0, 0.0, 1.0);
    sum += texture(uColor, uv).rgb * w;
    weights += w;
  }
  oColor = vec4(sum / weights, c0);
}
