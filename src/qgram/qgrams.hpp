// SPDX-License-Identifier: MIT
// The distance kind of a q-gram index and the one way a string is cut into q-grams.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovrin::qgram {

// Which distance verifies a candidate; the numeric values are the codes in "index.config".
enum class Distance : uint32_t { Ped = 0, Ied = 1 };

// "ped"/"PED" or "ied"/"IED"; anything else throws Error "invalid distance type".
Distance distance_from_arg(std::string_view text);

// "ped" or "ied".
std::string_view distance_name(Distance d);

inline uint32_t distance_code(Distance d) { return static_cast<uint32_t>(d); }

// Absent for a code other than 0 and 1.
std::optional<Distance> distance_from_code(uint32_t code);

// Calls f(q_gram) for every q-gram of `name` in result order, repeats included. The views point
// into `name` or into a buffer of the thread that the next call reuses. `name` must be valid UTF-8.
// Throws Panic "name must not be empty" or "q must be greater than 0".
//
// Ped: q - 1 "$" then the name, windows of q. Ied: the bare name, windows of min(q, len), or
// every size 1..len when len < q and `short_names` is set.
template <typename F>
void for_each_q_gram(std::string_view name, uint64_t q, Distance kind, bool short_names, F&& f);

// The q-grams of `name` as new strings, in the order above.
std::vector<std::string> compute_q_grams(std::string_view name, uint64_t q, Distance kind,
                                         bool short_names);

namespace detail {
void check_q_gram_args(std::string_view name, uint64_t q);
// Byte offset of every character boundary of `text`, its size included.
void char_boundaries(std::string_view text, std::vector<size_t>& out);
}  // namespace detail

template <typename F>
void for_each_q_gram(std::string_view name, uint64_t q, Distance kind, bool short_names, F&& f) {
    detail::check_q_gram_args(name, q);
    thread_local std::string padded;
    thread_local std::vector<size_t> bounds;
    detail::char_boundaries(name, bounds);
    std::string_view units = name;
    uint64_t pad = 0;
    if (kind == Distance::Ped && q > 1) {
        // Ped pads with q - 1 "$"; every window is then q long and ends at one name character.
        pad = q - 1;
        padded.assign(pad, '$');
        padded.append(name);
        units = padded;
    }
    // Byte offset of unit u: the one-byte padding first, then the name's characters.
    auto at = [&](uint64_t u) { return u < pad ? u : pad + bounds[u - pad]; };
    const uint64_t n = pad + bounds.size() - 1;
    auto window = [&](uint64_t start, uint64_t size) {
        f(units.substr(at(start), at(start + size) - at(start)));
    };
    if (kind == Distance::Ied && n < q && short_names) {
        for (uint64_t size = 1; size <= n; ++size)
            for (uint64_t start = 0; start + size <= n; ++start) window(start, size);
        return;
    }
    const uint64_t size = q < n ? q : n;
    for (uint64_t start = 0; start + size <= n; ++start) window(start, size);
}

}  // namespace tovrin::qgram
