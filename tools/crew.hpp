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
#include <functional>
#include <map>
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
        : archive_(archive), work_(std::move(work)) {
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
        // Workers are woken in batches, not for every entry: a wake per
        // entry would cost more than a small entry's reading.
        if (index >= reached_ + kAhead / 4) {
            {
                std::lock_guard<std::mutex> lock(mutex_);
                reached_ = index;
            }
            room_.notify_all();
        }
        std::size_t claimed = next_.load();
        while (claimed <= index) {
            if (next_.compare_exchange_weak(claimed, index + 1)) {
                return std::nullopt;
            }
        }
        std::unique_lock<std::mutex> lock(mutex_);
        ready_.wait(lock, [&] { return done_.count(index) != 0; });
        // Results below index were for entries the caller went past.
        while (done_.begin()->first < index) {
            if (done_.begin()->second) {
                leftovers_.push_back(std::move(*done_.begin()->second));
            }
            done_.erase(done_.begin());
        }
        std::optional<Result> result = std::move(done_.begin()->second);
        done_.erase(done_.begin());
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
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto &slot : done_) {
            if (slot.second) {
                leftovers_.push_back(std::move(*slot.second));
            }
        }
        done_.clear();
        return std::exchange(leftovers_, {});
    }

   private:
    void run() {
        const std::size_t count = static_cast<std::size_t>(archive_.size());
        while (!stopping()) {
            const std::size_t index = next_.fetch_add(1);
            if (index >= count) {
                return;
            }
            {
                std::unique_lock<std::mutex> lock(mutex_);
                room_.wait(lock, [&] { return stopping() || index < reached_ + kAhead; });
            }
            std::optional<Result> result;
            try {
                result = work_(archive_[index], stop_);
            } catch (...) {
                // Memory ran out: the reporting thread does the entry itself.
            }
            {
                std::lock_guard<std::mutex> lock(mutex_);
                done_[index] = std::move(result);
            }
            ready_.notify_all();
        }
    }

    static constexpr std::size_t kAhead = 1024;

    const pyx::Archive &archive_;
    const Work work_;
    std::vector<std::thread> workers_;
    std::atomic<std::size_t> next_{0};  // the lowest index nobody has claimed
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::condition_variable ready_;
    std::condition_variable room_;                       // a worker may claim further ahead
    std::size_t reached_ = 0;                            // the entry the reporter last asked for
    std::map<std::size_t, std::optional<Result>> done_;  // published, not yet taken
    std::vector<Result> leftovers_;
};

}  // namespace pyxtool

#endif  // PYX_TOOL_CREW_HPP
