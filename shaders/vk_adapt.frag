#version 460
// Full-screen pass (post set as set 0, scene set as set 1). Minimal until its pass comes: it
// passes its first input through.
#define VK_SET 1
#define VK_OWN_PUSH
#include "vk_common.glsl"
#include "vk_post.glsl"

layout(push_constant) uniform PostPush { vec4 params; } pp;

layout(location = 0) in vec2 vUV;
layout(location = 0) out vec4 oColor;

void main() { oColor = texture(uIn0, vUV) * max(pp.params.x, 1.0); }
