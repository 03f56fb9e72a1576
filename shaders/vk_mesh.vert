#version 460
// Vulkan twin of pbr.vert: bindless: objects, joints, morphs and materials come from the scene
// set's arrays by push-constant or instance index, where OpenGL sets per-draw uniforms and buffers.
// Every mesh draw: shape keys, then skinning, then the view's matrix. Matrices are OpenGL-style
// (clip depth -1..1); the last step maps depth to 0..1 for Vulkan, whose viewport is flipped.
#include "vk_common.glsl"
#include "vk_mesh_position.glsl"

layout(location = 0) in vec3 aPosition;
layout(location = 1) in vec3 aNormal;
layout(location = 2) in vec2 aUV;
layout(location = 3) in vec4 aTangent;
layout(location = 4) in vec4 aJoints;
layout(location = 5) in vec4 aWeights;
layout(location = 6) in vec2 aUV2;

layout(location = 0) out vec3 vWorldPos;
layout(location = 1) out vec3 vNormal;
layout(location = 2) out vec2 vUV;
layout(location = 3) out vec4 vTangent;
layout(location = 4) out vec2 vUV2;
layout(location = 5) out vec4 vCurClip;
layout(location = 6) out vec4 vPrevClip;
layout(location = 7) flat out uint vMaterial;

invariant gl_Position;

void main() {
  uint object = MeshObject();
  // Instances of an indirect group carry their batch's material; other draws push theirs.
  uint material = pc.material == 0xFFFFFFFFu ? instances[gl_InstanceIndex].y : pc.material;
  vec3 position = MorphedPosition(aPosition);
  vec3 normal = aNormal;
  for (uint i = 0u; i < pc.morphCount; ++i) normal += morphs[MorphRow(i) + 1].xyz * pc.morphWeight[i];
  mat4 world = MeshWorld(aJoints, aWeights, object);
  mat4 prevWorld;
  if (pc.jointBase >= 0) {
    ivec4 j = ivec4(aJoints) + pc.jointBase;
    prevWorld = aWeights.x * prevJoints[j.x] + aWeights.y * prevJoints[j.y] + aWeights.z * prevJoints[j.z] +
                aWeights.w * prevJoints[j.w];
  } else {
    prevWorld = prevObjects[object];
  }
  vec4 worldPos = world * vec4(position, 1.0);
  mat3 normalMatrix = transpose(inverse(mat3(world)));
  vWorldPos = worldPos.xyz;
  vNormal = normalize(normalMatrix * normal);
  vTangent = vec4(normalize(mat3(world) * aTangent.xyz), aTangent.w);
  Material m = materials[material];
  vUV = aUV * m.uvTransform.xy + m.uvTransform.zw;
  vUV2 = aUV2;
  vMaterial = material;

  vCurClip = vec4(0.0);
  vPrevClip = vec4(0.0);
  if (pc.view == 0u) {
    vCurClip = frame.curViewProj * worldPos;
    vPrevClip = frame.prevViewProj * (prevWorld * vec4(position, 1.0));
  }
  gl_Position = ViewClip(worldPos);
}
