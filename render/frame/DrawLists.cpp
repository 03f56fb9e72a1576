/*
 * Filters a gathered frame into the draw lists its views use. The public builders differ mainly in
 * the test they hand to Append, which walks the deforming items and then the batches in sorted
 * order and adds whatever passes to the shared arrays. A list holds index ranges, not pointers, so
 * it stays valid while later lists are appended and ends with Clear.
 */
#include "render/frame/DrawLists.h"

#include "render/frame/FrameGather.h"
#include "render/frame/SceneOrder.h"

namespace qv {

void DrawLists::Clear() {
  runs_.clear();
  commands_.clear();
  instanceItems_.clear();
  individualItems_.clear();
}

DrawList DrawLists::Build(const GatheredFrame& frame, const std::vector<uint32_t>& flags, uint32_t anyOf) {
  return Append(frame, [&](uint32_t index) { return (flags[index] & anyOf) != 0; });
}

DrawList DrawLists::BuildCasters(const GatheredFrame& frame, const std::vector<uint32_t>& flags, uint32_t anyOf) {
  return Append(frame, [&](uint32_t index) { return (flags[index] & anyOf) != 0 && frame.items[index].castsShadows; });
}

DrawList DrawLists::BuildMasked(const GatheredFrame& frame, const std::vector<uint8_t>& mask) {
  return Append(frame, [&](uint32_t index) { return mask[index] != 0; });
}

DrawList DrawLists::BuildDepthPrepass(const GatheredFrame& frame, const std::vector<uint32_t>& flags, bool& needed) {
  needed = false;
  for (size_t i = 0; i < frame.items.size() && !needed; ++i) {
    needed = (flags[i] & 1u) != 0 && frame.items[i].hasCameraCutout;
  }
  if (!needed) return {};
  return Append(frame, [&](uint32_t index) { return (flags[index] & 1u) != 0 && !frame.items[index].hasCameraCutout; });
}

DrawList DrawLists::BuildMirror(const GatheredFrame& frame, const MirrorChoice& mirror,
                                const std::array<glm::vec4, 6>& planes) {
  return Append(frame, [&](uint32_t index) { return InMirrorView(frame.items[index], mirror, planes); });
}

// Asks `accept` once per entry, so an item with parts in several batches is asked again for each;
// the answer must not change in between.
template <typename Accept>
DrawList DrawLists::Append(const GatheredFrame& frame, Accept accept) {
  DrawList list;
  list.firstItem = individualItems_.size();
  for (uint32_t index : frame.deformingItems) {
    if (accept(index)) individualItems_.push_back(index);
  }
  list.endItem = individualItems_.size();

  list.firstRun = runs_.size();
  for (uint32_t b : frame.batchOrder) {
    const DrawBatch& batch = frame.batches[b];
    const uint32_t first = static_cast<uint32_t>(instanceItems_.size());
    for (uint32_t k = batch.first; k < batch.first + batch.count; ++k) {
      const uint32_t index = frame.batchSortedItems[k];
      if (accept(index)) instanceItems_.push_back(index);
    }
    const uint32_t appended = static_cast<uint32_t>(instanceItems_.size()) - first;
    // A batch with nothing accepted leaves neither run nor command, which keeps both arrays at
    // equal indices. With 10 instances stored, a batch of items 4, 7 and 9 with 7 refused gives
    // first 10, count 2.
    if (appended == 0) continue;
    runs_.push_back({b, first, appended});
    commands_.push_back({batch.shape.indexCount, appended, batch.shape.firstIndex, batch.shape.baseVertex, first});
  }
  list.endRun = runs_.size();
  return list;
}

}  // namespace qv
