/* memory.h -- the memory budget decoders take their large state from.
 *
 * An archive holds one budget; every decoder of every reader on it, on any
 * thread, takes from it before its library allocates (through the
 * allocator adapters in codecs.h) and gives back on release, so what the
 * readers of one archive hold together never passes the limit.  A decoder
 * refused memory remembers how much it needed, for the message. */
#ifndef PYX_CODEC_MEMORY_H
#define PYX_CODEC_MEMORY_H

#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace pyxlocal {

/* 512 MiB: xz -9 and 7-Zip's largest presets need 65 MiB of dictionary,
 * zstd --ultra -22 128 MiB of window, so several such streams fit side by
 * side, while a forged header asking for gigabytes is refused on a machine
 * of 1 GiB too.  The same on every machine, so an archive reads alike. */
constexpr uint64_t kDefaultMemoryLimit = uint64_t{512} << 20;

class MemoryBudget {
   public:
    MemoryBudget() = default;
    MemoryBudget(const MemoryBudget &) = delete;
    MemoryBudget &operator=(const MemoryBudget &) = delete;
    ~MemoryBudget();

    void setLimit(uint64_t bytes);
    uint64_t limit() const { return limit_.load(std::memory_order_relaxed); }
    uint64_t inUse() const { return used_.load(); }
    uint64_t peak() const { return peak_.load(std::memory_order_relaxed); }

    /* Takes bytes when they fit under the limit.  With wait, and when they
     * would fit once others gave back theirs (own: what the taker holds
     * already), it waits for them to, while no one else waits; a taker that
     * waits must hold no other reader's memory. */
    bool take(uint64_t bytes, uint64_t own, bool wait);
    void give(uint64_t bytes);

   private:
    bool tryTake(uint64_t bytes);

    std::atomic<uint64_t> limit_{kDefaultMemoryLimit};
    std::atomic<uint64_t> used_{0};
    std::atomic<uint64_t> peak_{0};
    std::atomic<unsigned> waiting_{0};
    pthread_mutex_t lock_ = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t given_ = PTHREAD_COND_INITIALIZER;
};

/* One decoder's share of a budget (the reader's, outliving its decoders). */
struct MemoryCharge {
    MemoryBudget *budget = nullptr;
    bool wait = false;                /* may wait for other readers' memory */
    std::atomic<uint64_t> held{0};    /* taken and not given back */
    std::atomic<uint64_t> refused{0}; /* what it held and asked when refused; 0: never */

    /* Takes bytes from the budget, or records the refusal; mayWait false
     * for a decoder's helper threads, which never wait. */
    bool take(uint64_t bytes, bool mayWait = true);
    void give(uint64_t bytes);
    /* Marks a refusal the library found before allocating (a header asking
     * more than the limit): needed in all. */
    void refuse(uint64_t needed);
};

/* Allocation through a charge (null: none, plain allocate and release); the
 * block's size is kept in front of it, as the libraries' free callbacks
 * give none. */
void *allocateCharged(MemoryCharge *charge, std::size_t size, bool mayWait = true);
void releaseCharged(MemoryCharge *charge, void *block);

}  // namespace pyxlocal

#endif /* PYX_CODEC_MEMORY_H */
