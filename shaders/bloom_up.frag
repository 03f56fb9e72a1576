#version 450 core
// Bloom upsample: a 3 x 3 tent of the smaller level, added (blending one, one) onto the larger.
in vec2 vUV;
out vec4 oColor;

layout(binding = 0) uniform sampler2D uSource;

uniform vec2 uTexel;
uniform float uRadius;

void main() {
  vec2 o = uTexel * uRadius;
  vec3 sum = texture(uSource, vUV).rgb * 4.0;
  sum += (texture(uSource, vUV + vec2(o.x, 0.0)).rgb + texture(uSource, vUV - vec2(o.x, 0.0)).rgb +
          texture(uSource, vUV + vec2(0.0, o.y)).rgb + texture(uSource, vUV - vec2(0.0, o.y)).rgb) * 2.0;
  sum += texture(uSource, vUV + o).rgb + texture(uSource, vUV - o).rgb + texture(uSource, vUV + vec2(o.x, -o.y)).rgb +
         texture(uSource, vUV + vec2(-o.x, o.y)).rgb;
  oColor = vec4(sum / 16.0, 1.0);
}
