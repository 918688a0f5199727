/* memory.cpp -- the memory budget (memory.h). */
#include "memory.h"

#include "../alloc.h"

#include <cstddef>
#include <cstdint>

namespace pyxlocal {

// Counts the bytes in use in one atomic that takers raise by compare-and-swap, so the mutex and
// condition serve just the one taker that may sleep. A MemoryCharge passes requests on to its
// budget along with what it already holds, which tells the budget how much others could still give
// back. allocateCharged charges before it allocates and stores the size in front of the block,
// where releaseCharged reads it to return the same amount.
MemoryBudget::~MemoryBudget() {
    pthread_cond_destroy(&given_);
    pthread_mutex_destroy(&lock_);
}

void MemoryBudget::setLimit(uint64_t bytes) {
    limit_.store(bytes, std::memory_order_relaxed);
    /* A waiter may fit now. */
    pthread_mutex_lock(&lock_);
    pthread_cond_broadcast(&given_);
    pthread_mutex_unlock(&lock_);
}

bool MemoryBudget::tryTake(uint64_t bytes) {
    uint64_t used = used_.load();
    do {
        const uint64_t cap = limit();
        // Subtracting from cap cannot wrap, where used + bytes could. With a cap of 100 and 80
        // used, 30 is refused since 80 > 70.
        if (bytes > cap || used > cap - bytes) {
            return false;
        }
    } while (!used_.compare_exchange_weak(used, used + bytes));
    const uint64_t now = used + bytes;
    uint64_t high = peak_.load(std::memory_order_relaxed);
    while (now > high && !peak_.compare_exchange_weak(high, now, std::memory_order_relaxed)) {
    }
    return true;
}

bool MemoryBudget::take(uint64_t bytes, uint64_t own, bool wait) {
    if (tryTake(bytes)) {
        return true;
    }
    // The taker keeps its own bytes while it sleeps, so at most limit - own can come free.
    if (!wait || bytes > limit() || own > limit() - bytes) {
        return false; /* it would not fit even alone */
    }
    unsigned none = 0;
    if (!waiting_.compare_exchange_strong(none, 1)) {
        return false; /* two waiters could wait for each other */
    }
    pthread_mutex_lock(&lock_);
    // A give that ran before waiting_ was set sent no broadcast, so its bytes are looked for again
    // here. Later ones see the flag and need lock_, which the wait releases only once it has
    // begun, so no wakeup is lost.
    bool taken = tryTake(bytes);
    /* Others hold memory while the budget holds more than the taker's own:
     * they give it back as their readers end. */
    while (!taken && inUse() > own && own <= limit() && bytes <= limit() - own) {
        pthread_cond_wait(&given_, &lock_);
        taken = tryTake(bytes);
    }
    pthread_mutex_unlock(&lock_);
    waiting_.store(0);
    return taken;
}

void MemoryBudget::give(uint64_t bytes) {
    // Lowered before waiting_ is read: in the other order a taker could start waiting in between
    // and miss these bytes.
    used_.fetch_sub(bytes);
    if (waiting_.load() != 0) {
        pthread_mutex_lock(&lock_);
        pthread_cond_broadcast(&given_);
        pthread_mutex_unlock(&lock_);
    }
}

bool MemoryCharge::take(uint64_t bytes, bool mayWait) {
    if (budget == nullptr) {
        return true;
    }
    const uint64_t own = held.load(std::memory_order_relaxed);
    if (!budget->take(bytes, own, wait && mayWait)) {
        refuse(own + bytes);
        return false;
    }
    held.fetch_add(bytes, std::memory_order_relaxed);
    return true;
}

void MemoryCharge::give(uint64_t bytes) {
    if (budget == nullptr) {
        return;
    }
    held.fetch_sub(bytes, std::memory_order_relaxed);
    budget->give(bytes);
}

void MemoryCharge::refuse(uint64_t needed) {
    uint64_t was = refused.load(std::memory_order_relaxed);
    while (needed > was && !refused.compare_exchange_weak(was, needed)) {
    }
}

namespace {
/* Room before each charged block for its size, keeping malloc's alignment. */
constexpr std::size_t kSizeRoom = alignof(std::max_align_t);
}  // namespace

void *allocateCharged(MemoryCharge *charge, std::size_t size, bool mayWait) {
    if (charge == nullptr) {
        return allocate(size);
    }
    if (size > SIZE_MAX - kSizeRoom || !charge->take(size, mayWait)) {
        // An oversized request never reached take, so its refusal is recorded here.
        if (size > SIZE_MAX - kSizeRoom) {
            charge->refuse(SIZE_MAX);
        }
        return nullptr;
    }
    auto *block = static_cast<unsigned char *>(allocate(size + kSizeRoom));
    if (block == nullptr) {
        charge->give(size);
        return nullptr;
    }
    *reinterpret_cast<std::size_t *>(block) = size;
    return block + kSizeRoom;
}

void releaseCharged(MemoryCharge *charge, void *block) {
    if (charge == nullptr) {
        release(block);
        return;
    }
    if (block == nullptr) {
        return;
    }
    // A plain block has no size in front, so charge must be null here exactly when it was at
    // allocation.
    auto *start = static_cast<unsigned char *>(block) - kSizeRoom;
    charge->give(*reinterpret_cast<std::size_t *>(start));
    release(start);
}

}  // namespace pyxlocal
