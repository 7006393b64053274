// SPDX-License-Identifier: MIT
// The logging facade's process-wide state.
#include "log/log.hpp"

namespace tovrin::log {

namespace {
// The sink starts null and the level Off, so enabled() is false until both set_sink and
// set_max_level have run.
std::atomic<Sink*> g_sink{nullptr};
std::atomic<int> g_max_level{static_cast<int>(Level::Off)};
}  // namespace

bool set_sink(Sink* sink) {
    Sink* expected = nullptr;
    // compare_exchange from null lets only the first install succeed; later calls leave the sink
    // unchanged and get false.
    return g_sink.compare_exchange_strong(expected, sink);
}

void set_max_level(Level level) { g_max_level.store(static_cast<int>(level)); }
Level max_level() { return static_cast<Level>(g_max_level.load(std::memory_order_relaxed)); }
bool enabled(Level level) {
    return static_cast<int>(level) <= g_max_level.load(std::memory_order_relaxed) &&
           g_sink.load(std::memory_order_relaxed) != nullptr;
}

void write(const Record& record) {
    if (!enabled(record.level)) return;
    // The sink is loaded again after enabled() and checked for null before use.
    if (Sink* sink = g_sink.load()) sink->log(record);
}

}  // namespace tovrin::log
