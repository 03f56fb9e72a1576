#pragma once
// A stable sort for the per-frame orders of thousands of items, where a comparison sort's log
// factor and its mispredicted branches cost more than a few linear passes.
#include <cstdint>
#include <span>
#include <vector>

namespace qv {

/// `items` sorted into `sorted`: each item is a 32-bit key in its high half above the item's
/// index in its low half, sorted by ascending key; items given in index order keep it among equal
/// keys (what std::stable_sort gives). Least significant digit first, 11 bits a digit, over the
/// keys alone; digits every key shares are skipped. `items` is left as it is (it may not overlap
/// the others); `scratch` is working room, kept by the caller to save allocations.
void RadixSortKeyed(std::span<const uint64_t> items, std::vector<uint64_t>& sorted, std::vector<uint64_t>& scratch);

}  // namespace qv
