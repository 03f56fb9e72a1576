// The mesh vertex's place, shared by the lit vertex shader and the depth-only one: the same
// expressions in both, with gl_Position invariant in both, give the depth-only passes the very
// depth the lit pass computes (its depth test after the pre-pass looks for an equal depth).
// Include after vk_common.glsl.

// The item row of this draw, or of this instance of an indirect group.
uint MeshObject() { return pc.object == 0xFFFFFFFFu ? instances[gl_InstanceIndex].x : pc.object; }

// The row of shape key `i`'s deltas of this vertex: the position delta, the normal delta after it.
int MorphRow(uint i) {
  return int(pc.morphBase) + (pc.morphIndex[i] * int(pc.vertexCount) + (gl_VertexIndex - pc.baseVertex)) * 2;
}

vec3 MorphedPosition(vec3 position) {
  for (uint i = 0u; i < pc.morphCount; ++i) position += morphs[MorphRow(i)].xyz * pc.morphWeight[i];
  return position;
}

// The skin's blend of its joints, or the item's world matrix.
mat4 MeshWorld(vec4 jointsOf, vec4 weights, uint object) {
  if (pc.jointBase < 0) return objects[object];
  ivec4 j = ivec4(jointsOf) + pc.jointBase;
  return weights.x * joints[j.x] + weights.y * joints[j.y] + weights.z * joints[j.z] + weights.w * joints[j.w];
}

// The clip position with its depth mapped from OpenGL's -1..1 to 0..1.
vec4 VulkanDepth(vec4 clip) {
  clip.z = (clip.z + clip.w) * 0.5;
  return clip;
}

// The clip position in the draw's view (0 camera, 1-4 cascades, 5 + n lamp tile n), depth mapped
// from OpenGL's -1..1 to 0..1; a lamp tile keeps only what lies on its side of the tile's plane.
vec4 ViewClip(vec4 worldPos) {
  mat4 viewProj;
  gl_ClipDistance[0] = 1.0;
  if (pc.view == 0u) {
    viewProj = frame.viewProj;
  } else if (pc.view <= 4u) {
    viewProj = frame.cascades[pc.view - 1u];
  } else {
    viewProj = lampMatrices[pc.view - 5u];
    gl_ClipDistance[0] = dot(vec4(worldPos.xyz, 1.0), lampMatrices[64u + pc.view - 5u][0]);
  }
  return VulkanDepth(viewProj * worldPos);
}
