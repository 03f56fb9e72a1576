#pragma once
// A stable sort of indices by 64-bit keys for the per-frame orders of thousands of items, where a
// comparison sort's log factor and its mispredicted branches cost more than a few linear passes.
#include <cstdint>
#include <span>
#include <vector>

namespace qv {

/// `order` becomes 0 .. keys.size() - 1 sorted by ascending key; equal keys keep index order
/// (what std::stable_sort gives). Least significant digit first, 11 bits a digit; digits every
/// key shares are skipped. `scratch` is working room, kept by the caller to save allocations.
void RadixOrder(std::span<const uint64_t> keys, std::vector<uint32_t>& order, std::vector<uint32_t>& scratch);

}  // namespace qv
