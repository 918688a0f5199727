/* alloc.cpp -- the library's allocator and, in test builds, its failure
 * seam.  The countdown is atomic because readers of one archive allocate on
 * many threads at once. */
#include "alloc.h"

#include <atomic>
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

}  // namespace pyxlocal

#ifdef PYX_TEST_SEAMS
extern "C" void pyxlocal_failAllocationsAfter(long count) {
    allocationsLeft.store(count < 0 ? -1 : count, std::memory_order_relaxed);
}
#endif
