#version 460
// Vulkan twin of pbr.vert: bindless: objects, joints, morphs and materials come from the scene
// set's arrays by push-constant or instance index, where OpenGL sets per-draw uniforms and buffers.
// Every mesh draw: shape keys, then skinning, then the view's matrix. Matrices are OpenGL-style
// (clip depth -1..1); the last step maps depth to 0..1 for Vulkan, whose viewport is flipped.
// The outputs and their variants: vk_mesh_outputs.glsl. The variants draw the opaque list's
// instanced runs alone (QV_SCENE_INSTANCES): no skin, no shape keys, no clip plane, the camera's
// view, the item from the instance row and the material from the push constants.
#include "vk_common.glsl"
#include "vk_mesh_position.glsl"

layout(location = 0) in vec3 aPosition;
layout(location = 1) in vec3 aNormal;
layout(location = 2) in vec2 aUV;
#ifndef QV_NO_TANGENT
layout(location = 3) in vec4 aTangent;
#endif
#ifndef QV_SCENE_INSTANCES
layout(location = 4) in vec4 aJoints;
layout(location = 5) in vec4 aWeights;
#endif
#ifndef QV_NO_LIGHTMAP_UV
layout(location = 6) in vec2 aUV2;
#endif

#define QV_IO out
#include "vk_mesh_outputs.glsl"

invariant gl_Position;

void main() {
#ifdef QV_SCENE_INSTANCES
  const uint object = instances[gl_InstanceIndex].x;
  const uint material = pc.material;
  const vec3 position = aPosition;
  const vec3 normal = aNormal;
  const mat4 world = objects[object];
#else
  uint object = MeshObject();
  // Instances of an indirect group carry their batch's material; other draws push theirs.
  uint material = pc.material == 0xFFFFFFFFu ? instances[gl_InstanceIndex].y : pc.material;
  vec3 position = MorphedPosition(aPosition);
  vec3 normal = aNormal;
  for (uint i = 0u; i < pc.morphCount; ++i) normal += morphs[MorphRow(i) + 1].xyz * pc.morphWeight[i];
  mat4 world = MeshWorld(aJoints, aWeights, object);
#endif
  vec4 worldPos = world * vec4(position, 1.0);
  mat3 normalMatrix = transpose(inverse(mat3(world)));
  vec3 worldNormal = normalize(normalMatrix * normal);
  Material m = materials[material];
  vec2 uv = aUV * m.uvTransform.xy + m.uvTransform.zw;
#ifdef QV_NO_MOTION
  vWorldPosU = vec4(worldPos.xyz, uv.x);
  vNormalV = vec4(worldNormal, uv.y);
#ifndef QV_NO_LIGHTMAP_UV
  vUVs = aUV2;
#endif
#else
#ifdef QV_SCENE_INSTANCES
  const mat4 prevWorld = prevObjects[object];
#else
  mat4 prevWorld;
  if (pc.jointBase >= 0) {
    ivec4 j = ivec4(aJoints) + pc.jointBase;
    prevWorld = aWeights.x * prevJoints[j.x] + aWeights.y * prevJoints[j.y] + aWeights.z * prevJoints[j.z] +
                aWeights.w * prevJoints[j.w];
  } else {
    prevWorld = prevObjects[object];
  }
#endif
  vec4 cur = vec4(0.0);
  vec4 prev = vec4(0.0);
  if (pc.view == 0u) {
    cur = frame.curViewProj * worldPos;
    prev = frame.prevViewProj * (prevWorld * vec4(position, 1.0));
  }
  vWorldPosCurW = vec4(worldPos.xyz, cur.w);
  vNormalPrevW = vec4(worldNormal, prev.w);
  vClipXY = vec4(cur.xy, prev.xy);
#ifdef QV_NO_LIGHTMAP_UV
  vUVs = uv;
#else
  vUVs = vec4(uv, aUV2);
#endif
#endif
#ifndef QV_NO_TANGENT
  vTangent = vec4(normalize(mat3(world) * aTangent.xyz), aTangent.w);
#endif
#ifdef QV_SCENE_INSTANCES
  gl_Position = VulkanDepth(frame.viewProj * worldPos);
#else
  vMaterial = material;
  gl_Position = ViewClip(worldPos);
#endif
}
