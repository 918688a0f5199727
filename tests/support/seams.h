/* seams.h -- the allocation-failure seam of the test build of the library. */
#ifndef PYX_TEST_SEAMS_H
#define PYX_TEST_SEAMS_H

#include "internal.h"

namespace pyxtest {

/* Lets the next `count` allocations of the library (zlib's inflater
 * allocations included) succeed and fails every later one, for its scope. */
class AllocationLimit {
   public:
    explicit AllocationLimit(long count) { pyxlocal_failAllocationsAfter(count); }
    ~AllocationLimit() { pyxlocal_failAllocationsAfter(-1); }
    AllocationLimit(const AllocationLimit &) = delete;
    AllocationLimit &operator=(const AllocationLimit &) = delete;
};

}  // namespace pyxtest

#endif /* PYX_TEST_SEAMS_H */
