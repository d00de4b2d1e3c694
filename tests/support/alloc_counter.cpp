/*
 * Replaces every global operator new and delete so that tests can count allocations and make a
 * chosen one fail. Three shared atomics hold whether counting is on, how many allocations were
 * counted since the last start, and the absolute count at which to fail. tryAllocate numbers each
 * allocation made while counting and returns null when that number equals the target. The throwing
 * forms turn null into std::bad_alloc, and every delete gives the block back to free, or to
 * _aligned_free for over-aligned blocks on Windows. Call start before failCountedAllocation,
 * because start resets the count that the target is measured from.
 */
#include "support/alloc_counter.h"

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>

#if defined(_WIN32)
#include <malloc.h>
#endif

namespace {

std::atomic<bool> counting{false};
std::atomic<uint64_t> allocations{0};
std::atomic<uint64_t> failingAllocation{0};  // the count at which to fail; 0 none

void* tryAllocate(std::size_t size, std::size_t alignment) {
    if (counting.load(std::memory_order_relaxed)) {
        // Numbers start at 1, so a target of 0 is never met and means no failure.
        const uint64_t number = allocations.fetch_add(1, std::memory_order_relaxed) + 1;
        if (number == failingAllocation.load(std::memory_order_relaxed)) return nullptr;
    }
    // A zero-byte request still gets a block, so malloc returning null for size 0 is not taken for
    // a failure.
    if (size == 0) size = 1;
    // Ordinary alignments come from malloc, which already meets alignof(std::max_align_t).
    if (alignment <= alignof(std::max_align_t)) return std::malloc(size);
#if defined(_WIN32)
    return _aligned_malloc(size, alignment);
#else
    void* p = nullptr;
    return posix_memalign(&p, alignment, size) == 0 ? p : nullptr;
#endif
}

// Over-aligned blocks come from _aligned_malloc on Windows and must go back to
// _aligned_free; elsewhere free takes every block.
void releaseAligned(void* p, std::size_t alignment) {
#if defined(_WIN32)
    if (alignment > alignof(std::max_align_t)) {
        _aligned_free(p);
        return;
    }
#endif
    (void)alignment;
    std::free(p);
}

// The throwing forms keep the standard contract of operator new.
void* allocate(std::size_t size, std::size_t alignment = alignof(std::max_align_t)) {
    void* p = tryAllocate(size, alignment);
    if (p == nullptr) throw std::bad_alloc();
    return p;
}

// align_val_t is an enum over std::size_t, so the cast gives the requested alignment in bytes.
std::size_t alignmentOf(std::align_val_t alignment) { return static_cast<std::size_t>(alignment); }

}  // namespace

uint64_t countedAllocationsSoFar() { return allocations.load(); }

void startCountingAllocations() {
    allocations.store(0);
    counting.store(true);
}

void failCountedAllocation(uint64_t n) {
    // The target is absolute. With 3 allocations counted so far, n = 2 sets it to 5, which is the
    // second allocation after this call.
    failingAllocation.store(n == 0 ? 0 : allocations.load() + n);
}

uint64_t stopCountingAllocations() {
    counting.store(false);
    return allocations.load();
}

// Every form is replaced, deletes included, so that memory from these news
// always goes back through free (the sanitizers check the pairing).
void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void* operator new(std::size_t size, std::align_val_t a) { return allocate(size, alignmentOf(a)); }
void* operator new[](std::size_t size, std::align_val_t a) { return allocate(size, alignmentOf(a)); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    return tryAllocate(size, alignof(std::max_align_t));
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    return tryAllocate(size, alignof(std::max_align_t));
}
void* operator new(std::size_t size, std::align_val_t a, const std::nothrow_t&) noexcept {
    return tryAllocate(size, alignmentOf(a));
}
void* operator new[](std::size_t size, std::align_val_t a, const std::nothrow_t&) noexcept {
    return tryAllocate(size, alignmentOf(a));
}

void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t a) noexcept { releaseAligned(p, alignmentOf(a)); }
void operator delete[](void* p, std::align_val_t a) noexcept { releaseAligned(p, alignmentOf(a)); }
void operator delete(void* p, std::size_t, std::align_val_t a) noexcept { releaseAligned(p, alignmentOf(a)); }
void operator delete[](void* p, std::size_t, std::align_val_t a) noexcept { releaseAligned(p, alignmentOf(a)); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t a, const std::nothrow_t&) noexcept { releaseAligned(p, alignmentOf(a)); }
void operator delete[](void* p, std::align_val_t a, const std::nothrow_t&) noexcept { releaseAligned(p, alignmentOf(a)); }
