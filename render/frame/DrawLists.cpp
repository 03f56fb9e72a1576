#include "render/frame/DrawLists.h"

#include "render/frame/FrameGather.h"

namespace qv {

void DrawLists::Clear() {
  runs_.clear();
  commands_.clear();
  instanceItems_.clear();
  individualItems_.clear();
}

DrawList DrawLists::Build(const GatheredFrame& frame, const std::vector<uint32_t>& flags, uint32_t anyOf) {
  DrawList list;
  list.firstItem = individualItems_.size();
  for (uint32_t index : frame.deformingItems) {
    if (flags[index] & anyOf) individualItems_.push_back(index);
  }
  list.endItem = individualItems_.size();

  list.firstRun = runs_.size();
  for (uint32_t b : frame.batchOrder) {
    const DrawBatch& batch = frame.batches[b];
    const uint32_t first = static_cast<uint32_t>(instanceItems_.size());
    for (uint32_t k = batch.first; k < batch.first + batch.count; ++k) {
      const uint32_t index = frame.batchSortedItems[k];
      if (flags[index] & anyOf) instanceItems_.push_back(index);
    }
    const uint32_t appended = static_cast<uint32_t>(instanceItems_.size()) - first;
    if (appended == 0) continue;
    runs_.push_back({b, first, appended});
    commands_.push_back({batch.shape.indexCount, appended, batch.shape.firstIndex, batch.shape.baseVertex, first});
  }
  list.endRun = runs_.size();
  return list;
}

}  // namespace qv
