// SPDX-License-Identifier: MIT
// The ranked keyword-prefix search and its occurrence score.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "prefix/index.hpp"

namespace tovrin::prefix {

enum class ScoreType { Occurrence = 0, Count = 1, TfIdf = 2, BM25 = 3 };

// The score kind named by `name` ("occurrence"/"Occurrence", "count"/"Count", "tfidf"/"TfIdf",
// "bm25"/"BM25"); absent for any other string.
std::optional<ScoreType> parse_score_type(std::string_view name);

// The minimum keyword length when none is given.
inline constexpr uint64_t kMinPrefixMatchesLen = 3;

struct ScoredRow {
    uint64_t row;
    float score;
};

// Rows one of whose names has a word equal to or beginning with a query keyword of at least the
// minimum keyword length, best score first, ties by row id. Writes one debug record per search.
// Throws Panic "not implemented" once a candidate is scored with a kind other than Occurrence,
// "assertion failed: name_id <= id" for a name-to-row table that does not ascend, and Panic for
// index files that do not fit together.
std::vector<ScoredRow> find_matches(const PrefixIndex& index, std::string_view query,
                                    ScoreType score, std::optional<uint64_t> min_keyword_length,
                                    bool no_refinement);

// The occurrence score: ((0.75·P + E) + (-0.5·U)) + (-0.25·W), each step in single precision.
float occurrence_score(uint32_t p, uint32_t e, uint64_t u, uint32_t w);

}  // namespace tovrin::prefix
