// SPDX-License-Identifier: MIT
// The process-wide worker pool of the q-gram search and its order-preserving parallel filter-map.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace tovrin::qgram {

inline constexpr size_t kMaxPoolThreads = 65535;

// The pool size the environment asks for: RAYON_NUM_THREADS when it is a number (0 meaning the
// default), else RAYON_RS_NUM_CPUS when it is a positive number, else the default; never more
// than kMaxPoolThreads. A number is an optional "+" and decimal digits that fit 64 bits. Null
// pointers are absent variables; `default_threads` is called only when needed.
size_t pool_size_from_env(const char* num_threads, const char* rs_num_cpus,
                          const std::function<size_t()>& default_threads);

// The processors this process may run on (scheduler affinity), capped by its control group's CPU
// quota; 1 when neither can be found.
size_t default_thread_count();

// A fixed set of worker threads, made at first use and kept until the process ends. A forked
// child does not inherit it (its threads are gone); the child's first use makes a new one.
class WorkerPool {
public:
    // The pool, created on first use with the size the environment asks for; throws Panic when
    // its threads cannot be started.
    static WorkerPool& instance();

    size_t threads() const { return threads_.size(); }

    // Runs task(k) once for every k in [0, count) on the workers while the caller waits. When a
    // task throws, the remaining tasks are skipped and the first exception is rethrown here.
    // Calls from several threads take turns.
    void run(size_t count, const std::function<void(size_t)>& task);

    struct State;

private:
    explicit WorkerPool(size_t threads);
    State* state_;
    std::vector<uint64_t> threads_;  // pthread_t values
};

// f(item) for every item, on the pool, keeping the present results in item order. Zero items
// run nothing and one item runs on the calling thread; the pool must exist already when the
// caller wants it created even for those.
template <typename R, typename Alloc = std::allocator<R>, typename T, typename F>
std::vector<R, Alloc> parallel_filter_map(std::span<const T> items, F&& f) {
    std::vector<R, Alloc> out;
    if (items.empty()) return out;
    if (items.size() == 1) {
        if (std::optional<R> r = f(items[0])) out.push_back(std::move(*r));
        return out;
    }
    WorkerPool& pool = WorkerPool::instance();
    // Small chunks let fast workers take over the work of slow ones; each keeps its results so
    // they can be joined in order.
    const size_t per_thread = 16;
    size_t chunk = items.size() / (pool.threads() * per_thread);
    chunk = chunk < 1 ? 1 : chunk > 1024 ? 1024 : chunk;
    const size_t chunks = (items.size() + chunk - 1) / chunk;
    std::vector<std::vector<R>> parts(chunks);
    pool.run(chunks, [&](size_t k) {
        const size_t end = std::min(items.size(), (k + 1) * chunk);
        for (size_t i = k * chunk; i < end; ++i)
            if (std::optional<R> r = f(items[i])) parts[k].push_back(std::move(*r));
    });
    size_t total = 0;
    for (auto& p : parts) total += p.size();
    out.reserve(total);
    for (auto& p : parts)
        for (auto& r : p) out.push_back(std::move(r));
    return out;
}

}  // namespace tovrin::qgram
