/*
 * Sorts keyed items by the path held in one shared static, which SetResortPath changes for later
 * calls.
 */
#include "render/frame/KeyedResort.h"

#include "app/core/WidePath.h"
#include "render/frame/RadixOrder.h"

namespace qv {
namespace {

WidePathChoice<ResortPath>& Paths() {
  static WidePathChoice<ResortPath> paths{ResortPath::kRadix, ResortPath::kWideBlocks};
  return paths;
}

}  // namespace

ResortPath WidestResortPath() { return Paths().Widest(); }
ResortPath ActiveResortPath() { return Paths().Active(); }
void SetResortPath(ResortPath path) { Paths().Set(path); }

void ResortKeyed(std::span<const uint64_t> items, std::vector<uint64_t>& sorted, std::vector<uint64_t>& scratch) {
  // A refused wide attempt may leave sorted spoiled; the radix sort then starts over from items,
  // which the attempt cannot write.
  if (Paths().Active() == ResortPath::kWideBlocks && sorted.size() == items.size() && ResortKeyedWide(items, sorted)) {
    return;
  }
  RadixSortKeyed(items, sorted, scratch);
}

}  // namespace qv
