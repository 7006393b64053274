// SPDX-License-Identifier: MIT
// The worker pool: sizing from the environment and the processor count, threads, fork safety.
#include "qgram/pool.hpp"

#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>

#include "error.hpp"

namespace tovrin::qgram {

namespace {

std::optional<uint64_t> parse_count(const char* s) {
    if (s == nullptr) return std::nullopt;
    if (*s == '+') ++s;
    if (*s == '\0') return std::nullopt;
    uint64_t v = 0;
    for (; *s != '\0'; ++s) {
        if (*s < '0' || *s > '9') return std::nullopt;
        if (__builtin_mul_overflow(v, uint64_t{10}, &v) ||
            __builtin_add_overflow(v, static_cast<uint64_t>(*s - '0'), &v))
            return std::nullopt;
    }
    return v;
}

size_t capped(uint64_t n) { return static_cast<size_t>(std::min<uint64_t>(n, kMaxPoolThreads)); }

std::optional<size_t> affinity_count() {
    for (size_t cpus = 1024; cpus <= (size_t{1} << 20); cpus *= 2) {
        cpu_set_t* set = CPU_ALLOC(cpus);
        if (set == nullptr) return std::nullopt;
        size_t bytes = CPU_ALLOC_SIZE(cpus);
        CPU_ZERO_S(bytes, set);
        if (sched_getaffinity(0, bytes, set) == 0) {
            size_t n = static_cast<size_t>(CPU_COUNT_S(bytes, set));
            CPU_FREE(set);
            return n;
        }
        int err = errno;
        CPU_FREE(set);
        if (err != EINVAL) return std::nullopt;
    }
    return std::nullopt;
}

std::optional<std::string> read_file(const std::string& path) {
    std::ifstream in(path);
    if (!in) return std::nullopt;
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::vector<std::string> split(const std::string& s, char sep) {
    std::vector<std::string> out;
    size_t start = 0;
    while (true) {
        size_t at = s.find(sep, start);
        out.push_back(s.substr(start, at == std::string::npos ? std::string::npos : at - start));
        if (at == std::string::npos) return out;
        start = at + 1;
    }
}

// Whole CPUs the quota allows, from "quota period" (v2 cpu.max) or two v1 files; absent when
// unlimited or unreadable.
std::optional<uint64_t> quota_cpus(uint64_t quota, uint64_t period) {
    if (period == 0) return std::nullopt;
    return std::max<uint64_t>(quota / period, 1);
}

struct Mount {
    std::string root;   // the directory of the hierarchy mounted
    std::string point;  // where it is mounted
};

// The mount of a cgroup hierarchy: cgroup2, or the v1 hierarchy holding the "cpu" controller.
std::optional<Mount> find_mount(bool v2) {
    auto text = read_file("/proc/self/mountinfo");
    if (!text) return std::nullopt;
    for (const std::string& line : split(*text, '\n')) {
        size_t dash = line.find(" - ");
        if (dash == std::string::npos) continue;
        auto left = split(line.substr(0, dash), ' ');
        auto right = split(line.substr(dash + 3), ' ');
        if (left.size() < 5 || right.size() < 3) continue;
        if (v2 && right[0] == "cgroup2") return Mount{left[3], left[4]};
        if (!v2 && right[0] == "cgroup") {
            for (const std::string& opt : split(right[2], ','))
                if (opt == "cpu") return Mount{left[3], left[4]};
        }
    }
    return std::nullopt;
}

// The directories from the process's cgroup up to the hierarchy's mount point, innermost first.
std::vector<std::string> cgroup_dirs(const Mount& mount, const std::string& group) {
    std::string rel = group;
    if (mount.root != "/" && rel.compare(0, mount.root.size(), mount.root) == 0)
        rel = rel.substr(mount.root.size());
    std::vector<std::string> dirs;
    while (true) {
        dirs.push_back(mount.point + rel);
        if (rel.empty() || rel == "/") break;
        size_t slash = rel.rfind('/');
        rel = slash == std::string::npos ? std::string() : rel.substr(0, slash);
    }
    return dirs;
}

std::optional<uint64_t> cgroup_quota() {
    auto text = read_file("/proc/self/cgroup");
    if (!text) return std::nullopt;
    std::optional<uint64_t> best;
    auto take = [&](std::optional<uint64_t> v) {
        if (v && (!best || *v < *best)) best = v;
    };
    for (const std::string& line : split(*text, '\n')) {
        auto parts = split(line, ':');
        if (parts.size() < 3) continue;
        std::string group = line.substr(parts[0].size() + parts[1].size() + 2);
        if (parts[0] == "0" && parts[1].empty()) {
            if (auto mount = find_mount(true)) {
                for (const std::string& dir : cgroup_dirs(*mount, group)) {
                    auto max = read_file(dir + "/cpu.max");
                    if (!max) continue;
                    auto words = split(max->substr(0, max->find('\n')), ' ');
                    if (words.size() != 2 || words[0] == "max") continue;
                    auto q = parse_count(words[0].c_str()), p = parse_count(words[1].c_str());
                    if (q && p) take(quota_cpus(*q, *p));
                }
            }
        } else {
            bool cpu = false;
            for (const std::string& c : split(parts[1], ',')) cpu = cpu || c == "cpu";
            if (!cpu) continue;
            if (auto mount = find_mount(false)) {
                for (const std::string& dir : cgroup_dirs(*mount, group)) {
                    auto q = read_file(dir + "/cpu.cfs_quota_us"),
                         p = read_file(dir + "/cpu.cfs_period_us");
                    if (!q || !p) continue;
                    auto qv = parse_count(q->substr(0, q->find('\n')).c_str());  // -1: unlimited
                    auto pv = parse_count(p->substr(0, p->find('\n')).c_str());
                    if (qv && pv) take(quota_cpus(*qv, *pv));
                }
            }
        }
    }
    return best;
}

}  // namespace

size_t pool_size_from_env(const char* num_threads, const char* rs_num_cpus,
                          const std::function<size_t()>& default_threads) {
    if (auto n = parse_count(num_threads)) return *n > 0 ? capped(*n) : capped(default_threads());
    if (auto n = parse_count(rs_num_cpus); n && *n > 0) return capped(*n);
    return capped(default_threads());
}

size_t default_thread_count() {
    std::optional<size_t> n = affinity_count();
    if (!n || *n == 0) {
        long online = sysconf(_SC_NPROCESSORS_ONLN);
        if (online > 0) n = static_cast<size_t>(online);
    }
    if (!n || *n == 0) return 1;
    if (auto quota = cgroup_quota()) n = std::min<size_t>(*n, static_cast<size_t>(*quota));
    return std::max<size_t>(*n, 1);
}

struct Job {
    const std::function<void(size_t)>* task;
    size_t count;
    std::atomic<size_t> next{0};
    std::atomic<bool> failed{false};
    std::exception_ptr error;  // the first task's exception, under State::m
};

// The job lives on the stack of run(), which returns only when every worker that took it has let
// go of it. Workers touch nothing between jobs: after run() returns no worker is inside the
// allocator or holds a lock, so a fork right after a search finds them all asleep.
struct WorkerPool::State {
    std::mutex m;
    std::condition_variable wake;  // workers: a new job, or stop
    std::condition_variable idle;  // run(): the last worker let go of the job; the constructor
                                   // too, as each worker starts
    uint64_t generation = 0;
    size_t started = 0;  // workers that reached their wait
    Job* job = nullptr;
    size_t holding = 0;  // workers that took `job` and have not let go of it
    bool stop = false;
    std::mutex turn;  // one run() at a time
};

namespace {

void work_on(WorkerPool::State& state, Job& job) {
    size_t k;
    while ((k = job.next.fetch_add(1)) < job.count) {
        if (job.failed.load(std::memory_order_acquire)) continue;
        try {
            (*job.task)(k);
        } catch (...) {
            std::lock_guard<std::mutex> lock(state.m);
            if (!job.error) job.error = std::current_exception();
            job.failed.store(true, std::memory_order_release);
        }
    }
}

void* worker_main(void* arg) {
    auto* state = static_cast<WorkerPool::State*>(arg);
    uint64_t seen = 0;
    std::unique_lock<std::mutex> lock(state->m);
    ++state->started;
    state->idle.notify_one();
    while (true) {
        state->wake.wait(lock, [&] { return state->stop || state->generation != seen; });
        if (state->stop) return nullptr;
        seen = state->generation;
        Job* job = state->job;
        if (job == nullptr) continue;  // woke after that job was over
        ++state->holding;
        lock.unlock();
        work_on(*state, *job);
        lock.lock();
        if (--state->holding == 0) state->idle.notify_one();
    }
}

// The pool of this process, or null. A forked child forgets its parent's pool without touching
// it: the threads behind it do not exist in the child, so it is left allocated and unused.
std::atomic<WorkerPool*> g_pool{nullptr};
std::mutex g_create;

void before_fork() { g_create.lock(); }
void after_fork_parent() { g_create.unlock(); }
void after_fork_child() {
    g_pool.store(nullptr);
    g_create.unlock();
}

}  // namespace

WorkerPool::WorkerPool(size_t threads) : state_(new State) {
    // Workers take no signals: the interpreter's handlers belong to its main thread.
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    int err = 0;
    for (size_t i = 0; i < threads; ++i) {
        pthread_t t;
        err = pthread_create(&t, nullptr, worker_main, state_);
        if (err != 0) break;
        threads_.push_back(static_cast<uint64_t>(t));
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (err != 0) {
        {
            std::lock_guard<std::mutex> lock(state_->m);
            state_->stop = true;
        }
        state_->wake.notify_all();
        for (uint64_t t : threads_) pthread_join(static_cast<pthread_t>(t), nullptr);
        delete state_;
        throw Panic(std::string("the worker pool could not be created: ") + std::strerror(err));
    }
    // A thread that is still starting may hold locks of the C library or of the allocator in
    // use; a fork then would leave them locked in the child for good. Return only when every
    // worker waits for work.
    std::unique_lock<std::mutex> lock(state_->m);
    state_->idle.wait(lock, [&] { return state_->started == threads_.size(); });
}

WorkerPool& WorkerPool::instance() {
    if (WorkerPool* p = g_pool.load(std::memory_order_acquire)) return *p;
    std::lock_guard<std::mutex> lock(g_create);
    if (WorkerPool* p = g_pool.load(std::memory_order_acquire)) return *p;
    static std::once_flag registered;
    std::call_once(registered,
                   [] { pthread_atfork(before_fork, after_fork_parent, after_fork_child); });
    size_t n = pool_size_from_env(std::getenv("RAYON_NUM_THREADS"),
                                  std::getenv("RAYON_RS_NUM_CPUS"), default_thread_count);
    // Never freed: the pool lives until the process ends.
    auto* pool = new WorkerPool(n);
    g_pool.store(pool, std::memory_order_release);
    return *pool;
}

void WorkerPool::run(size_t count, const std::function<void(size_t)>& task) {
    if (count == 0) return;
    std::lock_guard<std::mutex> turn(state_->turn);
    Job job;
    job.task = &task;
    job.count = count;
    {
        std::lock_guard<std::mutex> lock(state_->m);
        state_->job = &job;
        ++state_->generation;
    }
    state_->wake.notify_all();
    {
        // Done when every task has been taken and no worker still runs one; then withdraw the
        // job so that a worker waking late does not see it.
        std::unique_lock<std::mutex> lock(state_->m);
        state_->idle.wait(lock, [&] { return state_->holding == 0 && job.next.load() >= count; });
        state_->job = nullptr;
    }
    if (job.failed.load(std::memory_order_acquire)) std::rethrow_exception(job.error);
}

}  // namespace tovrin::qgram
