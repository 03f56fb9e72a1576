#version 450 core
// Lit surfaces: the 88-byte mesh vertex plus the instance stream. Applies morph targets, then
// the instance's, the object's or the skin's model matrix, and passes the world-space surface
// and the unjittered current and previous clip positions (for motion vectors) to pbr.frag
// (outputs in pbr_outputs.glsl). Only x, y and w of the clip positions are used.
// QV_SCENE_INSTANCES: a variant for the scene pass's instanced runs alone, which have no skin,
// no morph targets and no clip plane.
layout(location = 0) in vec3 aPosition;
layout(location = 1) in vec3 aNormal;
layout(location = 2) in vec2 aUV;
layout(location = 3) in vec4 aTangent;
layout(location = 4) in vec4 aJoints;
layout(location = 5) in vec4 aWeights;
layout(location = 6) in uint aInstance;
layout(location = 7) in vec2 aLightmapUV;

// Morph deltas, [target][vertex], position delta then normal delta.
layout(std430, binding = 4) readonly buffer MorphDeltas { vec4 morphDeltas[]; };
layout(std430, binding = 5) readonly buffer Models { mat4 models[]; };
layout(std430, binding = 9) readonly buffer PrevModels { mat4 prevModels[]; };
layout(std430, binding = 10) readonly buffer PrevJoints { mat4 prevJoints[]; };

uniform mat4 uViewProj;
uniform mat4 uCurViewProj;
uniform mat4 uPrevViewProj;
uniform mat4 uModel;
uniform mat4 uPrevModel;
uniform mat4 uNormalMatrix;
uniform int uInstanced;
uniform int uInstancesStill;  // 1: every instance's previous matrix equals its current one
uniform int uSkinned;
uniform int uMorphCount;
uniform int uVertexCount;
uniform int uBaseVertex;
uniform vec4 uUVTransform = vec4(1.0, 1.0, 0.0, 0.0);
uniform vec4 uClipPlane = vec4(0.0, 0.0, 0.0, 1.0);
  uniform mat4 uJoints[128];
  uniform int uMorphIndex[8];
  uniform float uMorphWeight[8];

#define QV_IO out
#include "pbr_outputs.glsl"

// Joint indices come from file data: clamp them so a bad file cannot index outside the arrays.
int JointIndex(float value, int count) { return clamp(int(value), 0, count - 1); }

mat4 SkinMatrix() {
  return aWeights.x * uJoints[JointIndex(aJoints.x, 128)] + aWeights.y * uJoints[JointIndex(aJoints.y, 128)] +
         aWeights.z * uJoints[JointIndex(aJoints.z, 128)] + aWeights.w * uJoints[JointIndex(aJoints.w, 128)];
}

mat4 PrevSkinMatrix() {
  int count = max(prevJoints.length(), 1);
  return aWeights.x * prevJoints[JointIndex(aJoints.x, count)] + aWeights.y * prevJoints[JointIndex(aJoints.y, count)] +
         aWeights.z * prevJoints[JointIndex(aJoints.z, count)] + aWeights.w * prevJoints[JointIndex(aJoints.w, count)];
}

void main() {
  vec3 position = aPosition;
  vec3 normal = aNormal;
#ifdef QV_SCENE_INSTANCES
  mat4 model = models[aInstance];
  mat4 previous = model;
  if (uInstancesStill == 0) previous = prevModels[aInstance];
  mat3 normalMatrix = transpose(inverse(mat3(model)));
#else
  for (int i = 0; i < uMorphCount; ++i) {
    int index = (uMorphIndex[i] * uVertexCount + gl_VertexID - uBaseVertex) * 2;
    position += morphDeltas[index].xyz * uMorphWeight[i];
    normal += morphDeltas[index + 1].xyz * uMorphWeight[i];
  }

  mat4 model = uModel;
  mat4 previous = uPrevModel;
  mat3 normalMatrix = mat3(uNormalMatrix);
  if (uInstanced == 1) {
    model = models[aInstance];
    previous = model;
    if (uInstancesStill == 0) previous = prevModels[aInstance];
    normalMatrix = transpose(inverse(mat3(model)));
  }
  if (uSkinned == 1) {
    model = SkinMatrix();
    previous = PrevSkinMatrix();
    normalMatrix = transpose(inverse(mat3(model)));
  }
#endif

  vec4 world = model * vec4(position, 1.0);
  vec2 uv = aUV * uUVTransform.xy + uUVTransform.zw;
#ifdef QV_NO_MOTION
  vWorldPosU = vec4(world.xyz, uv.x);
  vNormalV = vec4(normalMatrix * normal, uv.y);
#ifndef QV_NO_LIGHTMAP_UV
  vUVs = aLightmapUV;
#endif
#else
  vec4 cur = uCurViewProj * world;
  vec4 prev = uPrevViewProj * (previous * vec4(position, 1.0));
  vWorldPosCurW = vec4(world.xyz, cur.w);
  vNormalPrevW = vec4(normalMatrix * normal, prev.w);
  vClipXY = vec4(cur.xy, prev.xy);
#ifdef QV_NO_LIGHTMAP_UV
  vUVs = uv;
#else
  vUVs = vec4(uv, aLightmapUV);
#endif
#endif
#ifndef QV_NO_TANGENT
  vTangent = vec4(mat3(model) * aTangent.xyz, aTangent.w);
#endif
  gl_Position = uViewProj * world;
#ifndef QV_SCENE_INSTANCES
  gl_ClipDistance[0] = dot(world, uClipPlane);
#endif
}
