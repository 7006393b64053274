// SPDX-License-Identifier: MIT
// Distance kinds and q-grams.
#include "qgram/qgrams.hpp"

#include "error.hpp"
#include "index/bisect.hpp"
#include "store/le.hpp"

namespace tovrin::qgram {

// Only the all-lowercase and all-uppercase spellings match; "Ped" throws.
Distance distance_from_arg(std::string_view text) {
    if (text == "ped" || text == "PED") return Distance::Ped;
    if (text == "ied" || text == "IED") return Distance::Ied;
    throw Error("invalid distance type");
}

// Any value other than Ped is named "ied".
std::string_view distance_name(Distance d) { return d == Distance::Ped ? "ped" : "ied"; }

// The codes match the enum values, so distance_from_code(distance_code(d)) gives d back.
std::optional<Distance> distance_from_code(uint32_t code) {
    if (code == 0) return Distance::Ped;
    if (code == 1) return Distance::Ied;
    return std::nullopt;
}

// With unequal padding only the byte just past the shorter padding decides, and canonical form
// keeps it from being "$". Example: a = 2 pads + "ab" ("$$ab"), b = 1 pad + "x" ("$x"): b is
// shorter, sign is -1, and 'x' is above '$', so the result is -1 and a sorts first.
int compare_q_grams(const QGram& a, const QGram& b) {
    if (a.pad == b.pad) return compare_bytes(a.text, b.text);
    // At the shorter padding's end, that q-gram has either ended (a proper prefix of the other)
    // or a byte that is not "$" where the other still has "$".
    const QGram& shorter = a.pad < b.pad ? a : b;
    const int sign = a.pad < b.pad ? 1 : -1;
    if (shorter.text.empty()) return -sign;
    return static_cast<unsigned char>(shorter.text[0]) < '$' ? -sign : sign;
}

// Example: key "$$c" against 1 pad + "d": common is 1, key[0] is "$", then "$c" is compared with
// "d" and is lower, as "$$c" is below "$d".
int compare_key(std::string_view key, const QGram& g) {
    const size_t common = key.size() < g.pad ? key.size() : static_cast<size_t>(g.pad);
    for (size_t i = 0; i < common; ++i)
        if (key[i] != '$') return static_cast<unsigned char>(key[i]) < '$' ? -1 : 1;
    if (key.size() < g.pad) return -1;  // all "$", and g has more of them
    return compare_bytes(key.substr(common), g.text);
}

namespace {

inline uint64_t mix(uint64_t x) {
    x ^= x >> 30;
    x *= 0xbf58476d1ce4e5b9ULL;
    x ^= x >> 27;
    x *= 0x94d049bb133111ebULL;
    return x ^ (x >> 31);
}

}  // namespace

// Length and padding seed the hash so differently padded q-grams start apart; texts of 8 or more
// bytes are read in whole words, the last one overlapping (n = 12 reads bytes 0–7, then 4–11), and
// shorter texts read two overlapping 4-byte words or their first, middle and last bytes, never
// past the end.
uint64_t hash_q_gram(const QGram& g) {
    const char* p = g.text.data();
    const size_t n = g.text.size();
    uint64_t h = (n * 0x9E3779B97F4A7C15ULL) ^ (g.pad * 0xC2B2AE3D27D4EB4FULL);
    if (n >= 8) {
        size_t i = 0;
        for (; i + 8 < n; i += 8) h = mix(h ^ le::u64(p + i));
        return mix(h ^ le::u64(p + n - 8));
    }
    if (n >= 4) return mix(h ^ (uint64_t{le::u32(p)} << 32 | le::u32(p + n - 4)));
    if (n > 0) {
        auto b = [&](size_t i) { return static_cast<uint64_t>(static_cast<unsigned char>(p[i])); };
        return mix(h ^ (b(0) << 16 | b(n >> 1) << 8 | b(n - 1)));
    }
    return mix(h);
}

// Example: "ab" with q = 3 under Ped gives units "$", "$", "a", "b" and q-grams "$$a" and "$ab";
// under Ied with short_names it gives "a", "b", "ab".
std::vector<std::string> compute_q_grams(std::string_view name, uint64_t q, Distance kind,
                                         bool short_names) {
    detail::check_q_gram_args(name, q);
    std::vector<std::string_view> units;
    if (kind == Distance::Ped) units.assign(q - 1, "$");
    for (size_t i = 0; i < name.size();) {
        // Each unit is one UTF-8 character, so windows count characters, not bytes.
        const size_t end = detail::next_char(name, i);
        units.push_back(name.substr(i, end - i));
        i = end;
    }
    const uint64_t n = units.size();
    std::vector<uint64_t> sizes;
    if (kind == Distance::Ied && n < q && short_names)
        for (uint64_t size = 1; size <= n; ++size) sizes.push_back(size);
    else
        sizes.push_back(q < n ? q : n);
    std::vector<std::string> out;
    for (uint64_t size : sizes) {
        for (uint64_t start = 0; start + size <= n; ++start) {
            std::string g;
            for (uint64_t u = start; u < start + size; ++u) g.append(units[u]);
            out.push_back(std::move(g));
        }
    }
    return out;
}

namespace detail {

// Both cutters call this first, so they reject the same inputs before any q-gram is made.
void check_q_gram_args(std::string_view name, uint64_t q) {
    TOVRIN_CHECK(!name.empty(), "name must not be empty");
    TOVRIN_CHECK(q > 0, "q must be greater than 0");
}

}  // namespace detail

}  // namespace tovrin::qgram
