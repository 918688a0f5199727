// crew.hpp -- worker threads that read entries ahead of the thread that
// reports them, for `pyx test -j N` and `pyx extract -j N`.
//
// The reporting thread walks the directory exactly as a single thread would,
// and asks the crew, entry by entry in directory order, for what a worker
// found.  Every worker shares the one open archive (the library lets any
// number of readers read it at once): it claims the next entry index from a
// shared counter, does the work with a reader of its own and publishes the
// result under that index.  The entries spread over the workers as they
// come free, big or small.  Workers stay at most kAhead entries ahead of
// the reporter, so the results waiting stay few however long the archive.
//
// A worker only prepares: whatever decides an outcome (a message, a file put
// in place) stays with the reporting thread, in directory order, so the
// results are the ones a single thread gives.  Whenever the crew has nothing
// it can vouch for -- no worker had reached the entry, a worker's walk failed,
// its work failed -- the reporter does the entry itself.
#ifndef PYX_TOOL_CREW_HPP
#define PYX_TOOL_CREW_HPP

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "pyx.hpp"

namespace pyxtool {

// Whether a worker's result is for the entry the reporter is at.
inline bool sameEntry(const pyx::Entry &a, const pyx::Entry &b) { return a.index() == b.index(); }

template <typename Result>
class Crew {
   public:
    // Runs on a worker for one entry; returns no value when there is nothing
    // to do ahead for it.  Once stop is set nobody wants the result: the work
    // may give up early.
    using Work =
        std::function<std::optional<Result>(const pyx::Entry &, const std::atomic<bool> &stop)>;

    // Starts up to `threads` workers on the archive.  A worker whose thread
    // cannot be had is simply missing: the others, or the reporting thread,
    // do its share.
    Crew(const pyx::Archive &archive, unsigned threads, Work work)
        : archive_(archive), work_(std::move(work)), slots_(new Slot[kAhead]) {
        for (unsigned i = 0; i < threads; ++i) {
            try {
                workers_.emplace_back([this] { run(); });
            } catch (const std::system_error &) {
                break;
            }
        }
    }

    ~Crew() { finish(); }
    Crew(const Crew &) = delete;
    Crew &operator=(const Crew &) = delete;

    // The worker's result for the entry at index, which the caller (the
    // reporting thread, with that entry current in its own walk) needs;
    // waits while a worker has it in hand.  No value means the caller does the
    // entry itself: nobody had claimed it (it is the caller's now), or the
    // worker found nothing to do or could not do it.  Indices must rise from
    // call to call.
    std::optional<Result> take(std::size_t index) {
        std::size_t claimed = next_.load();
        bool mine = false;
        while (claimed <= index) {
            if (next_.compare_exchange_weak(claimed, index + 1)) {
                mine = true;
                break;
            }
        }
        // Workers claimed everything below `claimed`; what the caller went
        // past of it is put aside for finish().  (Indices from `claimed` to
        // index, when the caller just claimed them, no worker ever sees.)
        const std::size_t workers = mine ? claimed : index;
        for (; consumed_ < workers; ++consumed_) {
            std::optional<Result> passed = collect(consumed_);
            if (passed) {
                leftovers_.push_back(std::move(*passed));
            }
        }
        std::optional<Result> result = mine ? std::nullopt : collect(index);
        consumed_ = index + 1;
        // Workers see progress in steps, not at every entry: a shared
        // counter written per entry would cost more than a small entry's
        // reading.
        if (consumed_ >= shown_ + kAhead / 8) {
            showProgress();
        }
        return result;
    }

    // Whether the crew is being stopped: work in hand may give up.
    bool stopping() const { return stop_.load(std::memory_order_relaxed); }

    // Stops the workers, waits for them, and gives every result nobody took
    // (for the caller to clean up after).  Later calls give nothing.
    std::vector<Result> finish() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stop_.store(true);
        }
        room_.notify_all();
        for (std::thread &worker : workers_) {
            worker.join();
        }
        workers_.clear();
        for (std::size_t i = 0; i < kAhead; ++i) {
            Slot &slot = slots_[i];
            if (slot.index.load() != kEmpty && slot.result) {
                leftovers_.push_back(std::move(*slot.result));
            }
            slot.result.reset();
            slot.index.store(kEmpty);
        }
        return std::exchange(leftovers_, {});
    }

   private:
    // A result published by a worker: index names the entry it is for once
    // the result is in place (kEmpty while the slot is free).  Entry i uses
    // slot i % kAhead, free again once the caller went past entry i - kAhead.
    // One cache line for a small result: a worker fills it, the caller empties it.
    struct alignas(64) Slot {
        std::atomic<std::size_t> index{kEmpty};
        std::optional<Result> result;
    };

    // The result a worker publishes for index (which a worker claimed),
    // once it is there; the slot is free again.
    std::optional<Result> collect(std::size_t index) {
        Slot &slot = slots_[index % kAhead];
        const auto there = [&] { return slot.index.load(std::memory_order_acquire) == index; };
        if (!there()) {
            // Behind the workers: they may wait for room, so show it first.
            showProgress();
            // The worker is most often a small entry away: a few turns
            // before sleeping spare two system calls.
            for (int turn = 0; turn < 16 && !there(); ++turn) {
                std::this_thread::yield();
            }
        }
        if (!there()) {
            std::unique_lock<std::mutex> lock(mutex_);
            waiting_.store(true, std::memory_order_relaxed);
            std::atomic_thread_fence(std::memory_order_seq_cst);
            ready_.wait(lock, there);
            waiting_.store(false, std::memory_order_relaxed);
        }
        std::optional<Result> result = std::move(slot.result);
        slot.result.reset();
        slot.index.store(kEmpty);
        return result;
    }

    // Tells the workers how far the caller got, waking those waiting for room.
    void showProgress() {
        shown_ = consumed_;
        reached_.store(consumed_);
        if (roomWaiters_.load() != 0) {
            std::lock_guard<std::mutex> lock(mutex_);
            room_.notify_all();
        }
    }

    void run() {
        const std::size_t count = static_cast<std::size_t>(archive_.size());
        pyx::Entry entries[kChunk];
        while (!stopping()) {
            // A run of entries at a time, as long as they hold little data:
            // one claim per entry would cost more than a small entry's
            // reading, and big entries still spread one by one.
            std::size_t first = next_.load();
            std::size_t end = first;
            do {
                if (first >= count) {
                    return;
                }
                std::uint64_t bytes = 0;
                for (end = first; end < count && end - first < kChunk && bytes < kChunkBytes;
                     ++end) {
                    std::error_code ec;
                    entries[end - first] = archive_.entry(end, ec);
                    if (ec) {
                        break;
                    }
                    bytes += entries[end - first].uncompressed_size();
                }
                if (end == first) {
                    return;  // cannot happen: every index below count has an entry
                }
            } while (!next_.compare_exchange_weak(first, end));
            if (end - 1 >= reached_.load() + kAhead) {
                std::unique_lock<std::mutex> lock(mutex_);
                roomWaiters_.fetch_add(1);
                room_.wait(lock, [&] { return stopping() || end - 1 < reached_.load() + kAhead; });
                roomWaiters_.fetch_sub(1);
            }
            for (std::size_t index = first; index < end; ++index) {
                if (stopping()) {
                    return;  // nobody takes what is not yet done
                }
                std::optional<Result> result;
                try {
                    result = work_(entries[index - first], stop_);
                } catch (...) {
                    // Memory ran out: the reporting thread does the entry itself.
                }
                Slot &slot = slots_[index % kAhead];
                slot.result = std::move(result);
                slot.index.store(index, std::memory_order_release);
                if (waiting_.load(std::memory_order_relaxed)) {
                    wake();
                }
            }
            // The caller sets waiting_ before it looks at a slot again, and
            // this looks at waiting_ after filling the run's slots: across
            // the two fences one of them sees the other.  The look above,
            // without a fence, wakes it sooner most of the time.
            std::atomic_thread_fence(std::memory_order_seq_cst);
            if (waiting_.load(std::memory_order_relaxed)) {
                wake();
            }
        }
    }

    void wake() {
        std::lock_guard<std::mutex> lock(mutex_);
        ready_.notify_all();
    }

    static constexpr std::size_t kAhead = 1024;
    static constexpr std::size_t kChunk = 32;              // entries claimed at once, at most
    static constexpr std::uint64_t kChunkBytes = 1 << 16;  // data in them before the last
    static constexpr std::size_t kEmpty = static_cast<std::size_t>(-1);

    const pyx::Archive &archive_;
    const Work work_;
    std::unique_ptr<Slot[]> slots_;
    std::vector<std::thread> workers_;
    // Apart, each on a cache line of its own: every worker claims from
    // next_, the caller writes reached_ and the workers read it.
    alignas(64) std::atomic<std::size_t> next_{0};     // the lowest index nobody has claimed
    alignas(64) std::atomic<std::size_t> reached_{0};  // the caller's consumed_, as last shown
    alignas(64) std::atomic<bool> waiting_{false};     // the caller waits for a result
    std::atomic<unsigned> roomWaiters_{0};             // workers waiting for room
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::condition_variable ready_;
    std::condition_variable room_;  // a worker may claim further ahead
    // The caller's alone.
    std::size_t consumed_ = 0;  // every entry below it is taken or passed
    std::size_t shown_ = 0;     // consumed_ as last shown to the workers
    std::vector<Result> leftovers_;
};

}  // namespace pyxtool

#endif  // PYX_TOOL_CREW_HPP
