#version 460
// Depth-only passes (the depth pre-pass, sun cascades, lamp tiles) of surfaces that cut no
// holes: the vertex's clip position alone. A software rasteriser carries every output of a
// vertex through binning, so the lit shader's varyings would cost here for nothing.
#include "vk_common.glsl"
#include "vk_mesh_position.glsl"

layout(location = 0) in vec3 aPosition;
layout(location = 4) in vec4 aJoints;
layout(location = 5) in vec4 aWeights;

invariant gl_Position;

void main() {
  vec4 worldPos = MeshWorld(aJoints, aWeights, MeshObject()) * vec4(MorphedPosition(aPosition), 1.0);
  gl_Position = ViewClip(worldPos);
}
