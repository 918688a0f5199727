// fuzz_common.h -- what the fuzz targets share: a check that stays on in
// every build (the regression driver runs them without libFuzzer, and with
// NDEBUG in release builds), and the small generator that turns a trailer's
// seed into read sizes, offsets and interleavings.
#ifndef PYX_FUZZ_COMMON_H
#define PYX_FUZZ_COMMON_H

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#define FUZZ_CHECK(cond)                                                                  \
    do {                                                                                  \
        if (!(cond)) {                                                                    \
            std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
            std::abort();                                                                 \
        }                                                                                 \
    } while (0)

namespace pyxfuzz {

// xorshift32, never seeded with 0 (it would stay 0).
struct Rng {
    uint32_t state;
    explicit Rng(uint32_t seed) : state(seed != 0 ? seed : 0x2545F491u) {}
    uint32_t next() {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        return state;
    }
};

}  // namespace pyxfuzz

#endif  // PYX_FUZZ_COMMON_H
