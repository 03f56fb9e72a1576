#pragma once
// What the frame core makes of a scene each frame, the same for both renderers: the gathered
// items and their motion history, their visibility, the occlusion buffer, the shared draw lists,
// the lights and the planar mirror. A renderer owns one and fills it at the start of each frame;
// the passes read it.
#include "render/frame/Culling.h"
#include "render/frame/DrawLists.h"
#include "render/frame/FrameGather.h"
#include "render/frame/FrameLights.h"
#include "render/frame/OcclusionCulling.h"
#include "render/frame/SceneOrder.h"

namespace qv {

struct FrameCore {
  /// The renderer describes its mesh parts' shapes and occluders (render/frame sees no meshes).
  FrameCore(DescribePart describePart, DescribeOccluder describeOccluder)
      : gather(describePart), occlusion(describeOccluder) {}

  FrameGather gather;
  Culling culling;
  OcclusionCulling occlusion;
  DrawLists lists;
  FrameLights lights;
  MirrorChoice mirror;  // none when Chosen() is false
};

}  // namespace qv
