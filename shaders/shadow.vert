#version 450 core
// Shadow maps: the mesh vertex through morph targets and the instance's, the object's or the
// skin's model matrix into the light's view-projection. Only what lies on the positive side of
// uClipPlane reaches the map (an area light's faces keep what is in front of its emitting side).
layout(location = 0) in vec3 aPosition;
layout(location = 4) in vec4 aJoints;
layout(location = 5) in vec4 aWeights;
layout(location = 6) in uint aInstance;

// Morph deltas, [target][vertex], position delta then normal delta.
layout(std430, binding = 4) readonly buffer MorphDeltas { vec4 morphDeltas[]; };
layout(std430, binding = 5) readonly buffer Models { mat4 models[]; };

uniform mat4 uLightViewProj, uModel;
uniform vec4 uClipPlane;
uniform int uInstanced, uSkinned, uMorphCount, uVertexCount, uBaseVertex;
  uniform mat4 uJoints[128];
  uniform int uMorphIndex[8];
  uniform float uMorphWeight[8];

// Joint indices come from file data: clamped so a bad file cannot index outside the array.
int JointIndex(float value) { return clamp(int(value), 0, 127); }

void main() {
  vec3 position = aPosition;
  for (int i = 0; i < uMorphCount; ++i) {
    position += morphDeltas[(uMorphIndex[i] * uVertexCount + gl_VertexID - uBaseVertex) * 2].xyz * uMorphWeight[i];
  }
  mat4 model = uModel;
  if (uInstanced == 1) model = models[aInstance];
  if (uSkinned == 1) {
    model = aWeights.x * uJoints[JointIndex(aJoints.x)] + aWeights.y * uJoints[JointIndex(aJoints.y)] +
            aWeights.z * uJoints[JointIndex(aJoints.z)] + aWeights.w * uJoints[JointIndex(aJoints.w)];
  }
  vec4 world = model * vec4(position, 1.0);
  gl_Position = uLightViewProj * world;
  gl_ClipDistance[0] = dot(world, uClipPlane);
}
