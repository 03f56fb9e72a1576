#pragma once
// Plain copy loops for the state channel's floor figures: the same bytes the records carry, moved
// by ordinary vector stores, as any code that builds its output in registers stores it (memcpy
// moves large blocks with string moves, which write whole cache lines without reading them).
#include <cstddef>

namespace qv::perf {

/// `bytes` (a multiple of 16) by 16-byte loads and stores, the widest every x86-64 has.
void CopyByLoop16(void* to, const void* from, std::size_t bytes);

}  // namespace qv::perf
