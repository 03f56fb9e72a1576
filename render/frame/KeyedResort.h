#pragma once
// A per-frame order brought up to date from the last frame's. Keys that move a little from one
// frame to the next (distances to a camera that moves smoothly) leave last frame's order nearly
// right: re-keyed, it is finished by sorting small blocks and merging neighbouring blocks in
// AVX-512 registers, faster than sorting from scratch. The result is the radix sort's to the bit.
#include <cstdint>
#include <span>
#include <vector>

namespace qv {

enum class ResortPath { kRadix, kWideBlocks };

/// The widest path the processor runs; the path in use (tests pin the other to compare).
ResortPath WidestResortPath();
ResortPath ActiveResortPath();
void SetResortPath(ResortPath path);

/// `items` sorted into `sorted`, the values RadixSortKeyed gives, where each item's low half is
/// its index in `items`. `sorted` comes in holding what it held (an earlier sort's result, such as
/// last frame's order): when that is as many items, their indices are the starting order.
void ResortKeyed(std::span<const uint64_t> items, std::vector<uint64_t>& sorted, std::vector<uint64_t>& scratch);

/// The AVX-512F part of ResortKeyed (see WidestResortPath): `items` put in the order of the
/// indices `sorted` holds and sorted there. False, with `sorted` spoiled, where the start does not
/// name every item once or is too far from sorted to be worth finishing this way.
bool ResortKeyedWide(std::span<const uint64_t> items, std::vector<uint64_t>& sorted);

}  // namespace qv
