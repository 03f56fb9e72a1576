#version 460
// Vulkan twin of pbr.vert: bindless: objects, joints, morphs and materials come from the scene
// set's arrays by push-constant or instance index, where OpenGL sets per-draw uniforms and buffers.
// Every mesh draw: shape keys, then skinning, then the view's matrix. Matrices are OpenGL-style
// (clip depth -1..1); the last step maps depth to 0..1 for Vulkan, whose viewport is flipped.
#include "vk_common.glsl"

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

void main() {
  uint object = pc.object == 0xFFFFFFFFu ? instances[gl_InstanceIndex].x : pc.object;
  // Instances of an indirect group carry their batch's material; other draws push theirs.
  uint material = pc.material == 0xFFFFFFFFu ? instances[gl_InstanceIndex].y : pc.material;
  vec3 position = aPosition;
  vec3 normal = aNormal;
  for (uint i = 0u; i < pc.morphCount; ++i) {
    int idx = int(pc.morphBase) + (pc.morphIndex[i] * int(pc.vertexCount) + (gl_VertexIndex - pc.baseVertex)) * 2;
    position += morphs[idx].xyz * pc.morphWeight[i];
    normal += morphs[idx + 1].xyz * pc.morphWeight[i];
  }
  mat4 world;
  mat4 prevWorld;
  if (pc.jointBase >= 0) {
    ivec4 j = ivec4(aJoints) + pc.jointBase;
    world = aWeights.x * joints[j.x] + aWeights.y * joints[j.y] + aWeights.z * joints[j.z] + aWeights.w * joints[j.w];
    prevWorld = aWeights.x * prevJoints[j.x] + aWeights.y * prevJoints[j.y] + aWeights.z * prevJoints[j.z] +
                aWeights.w * prevJoints[j.w];
  } else {
    world = objects[object];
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
  vec4 clip = viewProj * worldPos;
  vCurClip = vec4(0.0);
  vPrevClip = vec4(0.0);
  if (pc.view == 0u) {
    vCurClip = frame.curViewProj * worldPos;
    vPrevClip = frame.prevViewProj * (prevWorld * vec4(position, 1.0));
  }
  clip.z = (clip.z + clip.w) * 0.5;
  gl_Position = clip;
}
