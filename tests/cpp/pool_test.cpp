// SPDX-License-Identifier: MIT
// The worker pool: its size from the environment, order of results, faults and fork.
#include "qgram/pool.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <thread>

#include "error.hpp"

namespace tovrin::qgram {
namespace {

TEST(WorkerPool, SizeFromEnvironment) {
    auto seven = [] { return size_t{7}; };
    struct Case {
        const char* num_threads;
        const char* rs_num_cpus;
        size_t want;
    };
    for (const Case& c : std::vector<Case>{
             {nullptr, nullptr, 7},
             {"3", nullptr, 3},
             {"+3", "5", 3},
             {"0", "5", 7},    // 0 asks for the default, RAYON_RS_NUM_CPUS is not read
             {"abc", "5", 5},  // not a number: the next variable
             {"", "5", 5},
             {" 3", "5", 5},
             {"-1", "5", 5},
             {"99999999999999999999", "5", 5},  // beyond 64 bits
             {nullptr, "2", 2},
             {nullptr, "0", 7},
             {nullptr, "x", 7},
             {"70000", nullptr, kMaxPoolThreads},
             {nullptr, "70000", kMaxPoolThreads},
         })
        EXPECT_EQ(pool_size_from_env(c.num_threads, c.rs_num_cpus, seven), c.want)
            << (c.num_threads ? c.num_threads : "-") << " "
            << (c.rs_num_cpus ? c.rs_num_cpus : "-");
    EXPECT_EQ(pool_size_from_env(nullptr, nullptr, [] { return size_t{100000}; }), kMaxPoolThreads);
    EXPECT_GE(default_thread_count(), 1u);
}

TEST(WorkerPool, ResultsInItemOrder) {
    std::vector<int> items(100000);
    for (int i = 0; i < 100000; ++i) items[i] = i;
    auto odd_squares =
        parallel_filter_map<long>(std::span<const int>(items), [](int i) -> std::optional<long> {
            if (i % 2 == 0) return std::nullopt;
            return static_cast<long>(i) * i;
        });
    ASSERT_EQ(odd_squares.size(), 50000u);
    for (size_t k = 0; k < odd_squares.size(); ++k)
        ASSERT_EQ(odd_squares[k], static_cast<long>(2 * k + 1) * (2 * k + 1));
}

TEST(WorkerPool, SingleItemRunsOnCallingThread) {
    std::vector<int> one{1};
    auto ids = parallel_filter_map<std::thread::id>(
        std::span<const int>(one), [](int) { return std::optional(std::this_thread::get_id()); });
    ASSERT_EQ(ids.size(), 1u);
    EXPECT_EQ(ids[0], std::this_thread::get_id());
}

TEST(WorkerPool, WorkerFaultIsRethrownOnCaller) {
    std::vector<int> items(1000, 0);
    items[637] = 1;
    try {
        parallel_filter_map<int>(std::span<const int>(items), [](int v) -> std::optional<int> {
            if (v == 1) throw Panic("bad record");
            return v;
        });
        FAIL();
    } catch (const Panic& e) {
        EXPECT_STREQ(e.what(), "bad record");
    }
    // The pool still works afterwards.
    auto again = parallel_filter_map<int>(std::span<const int>(items),
                                          [](int v) { return std::optional(v); });
    EXPECT_EQ(again.size(), 1000u);
}

// Forks right after a parallel run, several times, so that a worker still busy with the finished
// run, or still starting (in the allocator, holding a lock), would be caught by the fork.
TEST(WorkerPool, ForkedChildMakesItsOwnPool) {
    // Many workers, so that the first run can end before the last of them has started. Under
    // ctest each test has a process of its own and this sizes the pool; run together with the
    // other tests, the pool may exist already.
    setenv("RAYON_NUM_THREADS", "32", 0);
    std::vector<int> items(10000, 1);
    auto sum = [&] {
        auto r = parallel_filter_map<int>(std::span<const int>(items),
                                          [](int v) { return std::optional(v); });
        return r.size();
    };
    for (int round = 0; round < 20; ++round) {
        ASSERT_EQ(sum(), 10000u);
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            alarm(20);  // a hang kills the child instead of blocking the test
            _exit(sum() == 10000u ? 0 : 1);
        }
        int status = 0;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        pid_t done = 0;
        while ((done = waitpid(pid, &status, WNOHANG)) == 0 &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (done == 0) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            FAIL() << "the forked child hung in round " << round;
        }
        ASSERT_TRUE(WIFEXITED(status)) << "round " << round;
        ASSERT_EQ(WEXITSTATUS(status), 0) << "round " << round;
    }
}

}  // namespace
}  // namespace tovrin::qgram
