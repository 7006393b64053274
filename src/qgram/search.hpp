// SPDX-License-Identifier: MIT
// The q-gram search: query q-grams, threshold, verification of candidates and ranking.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "qgram/distance.hpp"
#include "qgram/index.hpp"

namespace tovrin::qgram {

// The default bound for a query of n q-grams: n / (q + 1).
uint64_t default_delta(uint64_t n, uint64_t q);

// n - q * delta; throws Error "threshold for filtering distance computations must be positive,
// lower delta" when q * delta >= n (computed without wrapping).
uint64_t count_threshold(uint64_t n, uint64_t q, uint64_t delta);

// The distinct q-grams among `grams` (canonical), in byte order, with how often each occurs.
Multiplicities multiplicities(std::vector<QGram> grams);

// Everything a candidate is verified against; built once per search and only read afterwards,
// by any number of threads.
class Verifier {
public:
    Verifier(const QGramIndex& index, std::string_view normalized_query, uint64_t delta,
             uint64_t threshold);

    // (name id, distance, edit distance) when the candidate reaches the threshold, its name is
    // valid UTF-8 and its distance is at most delta; absent otherwise. Panics when the name's
    // offsets lie outside "index.names".
    std::optional<Match> verify_candidate(const Candidate& candidate) const;

private:
    const QGramIndex& index_;
    Pattern pattern_;
    uint64_t delta_;
    uint64_t threshold_;
};

// Verified names to ranked rows: each row keeps its best (distance, edit distance), then rows
// are ordered by (distance, edit distance, row id). Name ids must be names of `index`.
Matches rank(const QGramIndex& index, Matches verified);

}  // namespace tovrin::qgram
