// Full-screen passes: their own inputs as set 0 and the helpers between UV and NDC.
// UV row 0 is the top of the image.
layout(set = 0, binding = 0) uniform sampler2D uIn0;
layout(set = 0, binding = 1) uniform sampler2D uIn1;
layout(set = 0, binding = 2) uniform sampler2D uIn2;
layout(set = 0, binding = 3) uniform sampler2D uIn3;

#include "screen_uv.glsl"
