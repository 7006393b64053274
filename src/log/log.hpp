// SPDX-License-Identifier: MIT
// The logging facade the core writes to: levels, a process-wide maximum level and one sink.
#pragma once

#include <atomic>
#include <string>
#include <string_view>

namespace tovrin::log {

// Numeric order as in the facade: a larger value is more verbose.
enum class Level : int { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

struct Record {
    Level level;
    std::string_view target;  // the source module, e.g. "tovrin::prefix"
    std::string_view file;
    unsigned line;
    std::string_view message;
};

// Receives every record that passes the maximum level.
class Sink {
public:
    virtual ~Sink() = default;
    virtual void log(const Record& record) = 0;
};

// Installs the process's one sink; returns false when one is installed already.
bool set_sink(Sink* sink);
void set_max_level(Level level);
Level max_level();
bool enabled(Level level);

void write(const Record& record);

}  // namespace tovrin::log

// TOVRIN_LOG_DEBUG("tovrin::prefix", message_string): the message is built only when enabled.
#define TOVRIN_LOG_DEBUG(target, ...)                                                              \
    do {                                                                                           \
        if (::tovrin::log::enabled(::tovrin::log::Level::Debug)) {                                 \
            const std::string tovrin_log_message_ = (__VA_ARGS__);                                 \
            ::tovrin::log::write(                                                                  \
                {::tovrin::log::Level::Debug, (target), __FILE__, __LINE__, tovrin_log_message_}); \
        }                                                                                          \
    } while (0)
