#pragma once
// How the frame core (render/frame) sees a mesh part of this folder's Mesh and Material types:
// the `DescribePart` both renderers hand to their FrameGather. No GL call; any thread.
#include "render/frame/DrawItems.h"
#include "render/frame/OcclusionCulling.h"

namespace qv {

/// Bounds, ids, arena ranges and transparency of a part; a part without a mesh has only its
/// material's values.
PartShape DescribeMeshPart(const MeshPart& part);
/// A part's triangle list for occlusion culling; false without a mesh or material, or when the
/// material is not opaque (blended, alpha-masked and transmissive parts let light through).
bool DescribeMeshOccluder(const MeshPart& part, OccluderMesh& mesh);

}  // namespace qv
