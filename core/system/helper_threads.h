// Threads that share one piece of work with the calling thread (the Python
// module's box map, its band copies and bounds, a stack's pages).
//
// start() starts up to `count` threads, thread t (from 1) running job(t),
// and stops at the first that cannot be started: no threads left, no
// address space for its stack, or the fault seam's thread_start. The
// calling thread does the share of t = 0 and of every thread that did not
// start, so the work is done whatever starts. The destructor joins them.
#pragma once

#include <cstddef>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

#include "core/system/fault_injection.h"

namespace xop {

class HelperThreads {
public:
    HelperThreads() = default;
    HelperThreads(const HelperThreads&) = delete;
    HelperThreads& operator=(const HelperThreads&) = delete;
    ~HelperThreads() { join(); }

    // Returns how many started (threads 1 .. that number).
    template <class Job>
    std::size_t start(std::size_t count, const Job& job) {
        try {
            pool_.reserve(pool_.size() + count);
        } catch (const std::bad_alloc&) {
            return 0;
        }
        std::size_t started = 0;
        for (std::size_t t = 1; t <= count; ++t) {
            if (fault::should_fail(fault::Point::thread_start)) break;
            try {
                pool_.emplace_back(job, t);
            } catch (const std::system_error&) {
                break;
            }
            ++started;
        }
        return started;
    }

    void join() {
        for (std::thread& t : pool_) t.join();
        pool_.clear();
    }

    std::size_t size() const { return pool_.size(); }

private:
    std::vector<std::thread> pool_;
};

}  // namespace xop
