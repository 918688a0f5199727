/* alloc.cpp -- the library's allocator and, in test builds, its failure
 * seam.  The countdown is atomic because readers of one archive allocate on
 * many threads at once. */
#include "alloc.h"

#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>

namespace {

#ifdef PYX_TEST_SEAMS
/* Allocations left before every one fails; -1: no limit. */
std::atomic<long> allocationsLeft{-1};

bool allocationAllowed() {
    long left = allocationsLeft.load(std::memory_order_relaxed);
    while (left != -1) {
        if (left == 0) {
            return false;
        }
        if (allocationsLeft.compare_exchange_weak(left, left - 1, std::memory_order_relaxed)) {
            return true;
        }
    }
    return true;
}
#endif

}  // namespace

namespace pyxlocal {

void *allocate(std::size_t size) {
#ifdef PYX_TEST_SEAMS
    if (!allocationAllowed()) {
        return nullptr;
    }
#endif
    return std::malloc(size);
}

void release(void *block) { std::free(block); }

void prefault(void *block, std::size_t size) {
#ifdef MADV_POPULATE_WRITE
    constexpr std::size_t kWorthIt = std::size_t{1} << 20;
    constexpr std::size_t kHuge = std::size_t{4} << 20;
    if (block == nullptr || size < kWorthIt) {
        return;
    }
    const auto page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
    const auto start = reinterpret_cast<uintptr_t>(block);
    const uintptr_t first = (start + page - 1) & ~(page - 1);
    const uintptr_t end = (start + size) & ~(page - 1);
    if (end <= first) {
        return;
    }
    void *const at = reinterpret_cast<void *>(first);
    /* A block of many megabytes filled at once (a directory of a million
     * entries, its tables) costs a page fault, a page and its accounting
     * for every 4 KiB: huge pages where the system gives them on request
     * make that one in 512. */
    if (size >= kHuge) {
        ::madvise(at, end - first, MADV_HUGEPAGE);
    }
    ::madvise(at, end - first, MADV_POPULATE_WRITE);
#else
    (void)block;
    (void)size;
#endif
}

}  // namespace pyxlocal

#ifdef PYX_TEST_SEAMS
extern "C" void pyxlocal_failAllocationsAfter(long count) {
    allocationsLeft.store(count < 0 ? -1 : count, std::memory_order_relaxed);
}
#endif
