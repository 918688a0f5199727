/* alloc.h -- the one road to the heap for both interfaces, so that a test
 * build can make any allocation fail on demand.  Allocation failure is a
 * result code everywhere: nothing here throws or aborts. */
#ifndef PYX_ALLOC_H
#define PYX_ALLOC_H

#include <cstddef>
#include <new>

namespace pyxlocal {

/* malloc and free; in a test build allocate answers null once the limit set
 * by pyxlocal_failAllocationsAfter is used up. */
void *allocate(std::size_t size);
void release(void *block);

/* For a large block about to be filled whole: asks the kernel to back it
 * with memory in one call (huge pages where the system gives them on
 * request) rather than a page fault for each 4 KiB page.  Only a hint: on a
 * kernel without it nothing happens. */
void prefault(void *block, std::size_t size);

/* Constructs a T in memory from allocate(); null when that fails. */
template <typename T>
T *create() {
    void *block = allocate(sizeof(T));
    return block != nullptr ? new (block) T() : nullptr;
}

template <typename T>
void destroy(T *object) {
    if (object != nullptr) {
        object->~T();
        release(object);
    }
}

}  // namespace pyxlocal

#ifdef PYX_TEST_SEAMS
/* Test builds only: the next `count` allocations succeed and every one after
 * fails, until called again; a negative count makes all succeed again. */
extern "C" void pyxlocal_failAllocationsAfter(long count);
#endif

#endif /* PYX_ALLOC_H */
