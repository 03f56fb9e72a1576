#pragma once
// How the frame core (render/frame) sees a mesh part of this folder's Mesh and Material types:
// the `DescribePart` both renderers hand to their FrameGather. No GL call; any thread.
#include "render/frame/DrawItems.h"

namespace qv {

/// Bounds, ids, arena ranges and transparency of a part; a part without a mesh has only its
/// material's values.
PartShape DescribeMeshPart(const MeshPart& part);

}  // namespace qv
