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

// A q-gram as `pad` padding characters "$" followed by `text`: under Ped a q-gram is mostly
// padding when q is large, so the padding is counted, never laid out. Canonical when `text` does
// not begin with "$" (such bytes are counted in `pad`), so equal bytes mean equal fields.
struct QGram {
    uint64_t pad = 0;
    std::string_view text;

    // The length in bytes.
    uint64_t size() const { return pad + text.size(); }
    // The bytes laid out; only for small q.
    std::string str() const { return std::string(pad, '$').append(text); }
    friend bool operator==(const QGram&, const QGram&) = default;
};

// The canonical form of `pad` "$" followed by `text`.
inline QGram make_q_gram(uint64_t pad, std::string_view text) {
    size_t k = 0;
    while (k < text.size() && text[k] == '$') ++k;
    return {pad + k, text.substr(k)};
}

// Byte order of two canonical q-grams, as compare_bytes of their bytes: negative, 0 or positive.
int compare_q_grams(const QGram& a, const QGram& b);

// Byte order of `key` (any bytes) against `g`, as compare_bytes(key, bytes of g); the time is in
// key.size(), whatever g's padding.
int compare_key(std::string_view key, const QGram& g);

// A hash of a canonical q-gram's bytes.
uint64_t hash_q_gram(const QGram& g);

// Calls f(QGram) for every q-gram of `name` in result order, repeats included, each in canonical
// form with its text a view into `name`. `name` must be valid UTF-8. Throws Panic "name must not
// be empty" or "q must be greater than 0".
//
// Ped: q - 1 "$" then the name, windows of q. Ied: the bare name, windows of min(q, len), or
// every size 1..len when len < q and `short_names` is set.
template <typename F>
void for_each_q_gram(std::string_view name, uint64_t q, Distance kind, bool short_names, F&& f);

// The q-grams of `name` as new strings, in the order above, cut from the unit sequence laid out
// in full: the plain form that tests hold for_each_q_gram to. Memory grows with q under Ped.
std::vector<std::string> compute_q_grams(std::string_view name, uint64_t q, Distance kind,
                                         bool short_names);

namespace detail {
void check_q_gram_args(std::string_view name, uint64_t q);
// The byte offset just past the character that begins at byte `i` of `text`.
inline size_t next_char(std::string_view text, size_t i) {
    ++i;
    while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
    return i;
}
}  // namespace detail

template <typename F>
void for_each_q_gram(std::string_view name, uint64_t q, Distance kind, bool short_names, F&& f) {
    detail::check_q_gram_args(name, q);
    auto emit = [&](uint64_t pad, size_t begin, size_t end) {
        f(make_q_gram(pad, name.substr(begin, end - begin)));
    };
    if (kind == Distance::Ped) {
        // The window that ends at character e holds q - 1 - e padding characters while e < q - 1,
        // then the q characters up to e.
        size_t begin = 0, end = 0;
        for (uint64_t e = 0; end < name.size(); ++e) {
            end = detail::next_char(name, end);
            if (e >= q) begin = detail::next_char(name, begin);
            emit(e + 1 < q ? q - 1 - e : 0, begin, end);
        }
        return;
    }
    uint64_t len = 0;
    for (char c : name) len += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    auto windows = [&](uint64_t size) {
        size_t begin = 0, end = 0;
        for (uint64_t k = 0; k < size; ++k) end = detail::next_char(name, end);
        emit(0, begin, end);
        while (end < name.size()) {
            end = detail::next_char(name, end);
            begin = detail::next_char(name, begin);
            emit(0, begin, end);
        }
    };
    if (len < q && short_names) {
        for (uint64_t size = 1; size <= len; ++size) windows(size);
        return;
    }
    windows(q < len ? q : len);
}

}  // namespace tovrin::qgram
