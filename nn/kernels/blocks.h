#pragma once

#include <stdint.h>

// The kernels unroll their loops over a block of rows, vectors or inputs
// whose size is a template parameter; these two helpers turn a size known
// only at run time into calls of those fixed-size blocks.

namespace fastkernel {

// Covers [first, end) with blocks: as many of the first size as fit, then
// of the next size, and so on, calling run.template operator()<Size>(at) for
// each. Returns where the blocks stopped (end, when the last size is 1).
template <int Size, int... Smaller, typename Run>
inline uint32_t forEachBlock(uint32_t first, uint32_t end, Run&& run) {
    uint32_t at = first;
    for (; at + Size <= end; at += Size) run.template operator()<Size>(at);
    if constexpr (sizeof...(Smaller) > 0) {
        return forEachBlock<Smaller...>(at, end, run);
    } else {
        return at;
    }
}

// run.template operator()<N>() for the count n, N from 1 to Max; nothing
// for any other count.
template <int Max, typename Run>
inline void withCount(uint32_t n, Run&& run) {
    if constexpr (Max >= 1) {
        if (n == static_cast<uint32_t>(Max)) {
            run.template operator()<Max>();
            return;
        }
        withCount<Max - 1>(n, run);
    }
}

}  // namespace fastkernel
