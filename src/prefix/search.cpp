// SPDX-License-Identifier: MIT
// Keyword lookup, candidate matches, refinement with short keywords, scoring and ranking.
#include "prefix/search.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <unordered_map>
#include <utility>

#include "error.hpp"
#include "index/bisect.hpp"
#include "index/synonyms.hpp"
#include "log/log.hpp"
#include "text/normalize.hpp"
#include "text/text.hpp"

namespace tovrin::prefix {

namespace {

// A query word with its position among all words of the normalized query. Long and short keywords
// share one numbering, so no two keywords ever share a position.
struct QueryKeyword {
    uint32_t position;
    std::string_view text;
};

// One matched keyword of one candidate name.
struct Match {
    // Index into the sorted keyword table.
    uint64_t keyword_index;
    uint32_t position;
    // For a table match, the length of a run of equal ids in the keyword's id list. For a
    // refinement match, how often the word occurs in the name.
    uint32_t occurrences;
    // True when the name's word equals the keyword, false when the word only begins with it.
    bool exact;
};

// A match with its candidate; the candidate table is these, grouped by name id with the matches
// of each name kept in the order they were added.
struct NameMatch {
    uint32_t name_id;
    Match match;
};

// Per-query state. Calls must come in the order add_long_keyword, group, refine, score, because
// refine and score walk groups_ and only group fills it.
class Search {
public:
    Search(const PrefixIndex& index, bool no_refinement)
        : index_(index),
          table_(index.keyword_table()),
          name_rows_(*index.name_rows),
          no_refinement_(no_refinement) {}

    // Collects the table words that equal or begin with kw.text. lower_bound gives the first word
    // not below the text; if that word is equal, it is taken as the exact match and the prefix
    // range starts after it. For keyword "ber" over "ber", "berg", "bert", "bo", this gives one
    // exact match for "ber" and prefix matches for "berg" and "bert".
    void add_long_keyword(const QueryKeyword& kw) {
        const uint64_t k = table_.size();
        auto key = [&](uint64_t j) { return table_.word(j); };
        auto found = lower_bound(0, k, key, kw.text);
        // No table word sorts at or after the text, so nothing matches.
        if (!found) return;
        auto [i, equal] = *found;
        const uint64_t range_begin = equal ? i + 1 : i;
        const uint64_t range_end = upper_bound(range_begin, k, key, kw.text).value_or(k);
        if (equal) add_runs(i, kw.position, true);
        for (uint64_t j = range_begin; j < range_end; ++j) add_runs(j, kw.position, false);
    }

    // Groups the matches by name id, keeping each name's matches in the order they were added.
    void group() {
        auto by_name = [](const NameMatch& a, const NameMatch& b) { return a.name_id < b.name_id; };
        if (!std::is_sorted(matches_.begin(), matches_.end(), by_name)) {
            // Below 65,536 matches stable_sort is used, otherwise radix_sort_by_name. Both are
            // stable, which keeps each name's matches in the order they were added; score_name
            // relies on that order for its first-match rule.
            if (matches_.size() < (1u << 16))
                std::stable_sort(matches_.begin(), matches_.end(), by_name);
            else
                radix_sort_by_name();
        }
        // Splits the sorted matches into runs of equal name id, giving one Group per candidate
        // name.
        for (size_t at = 0; at < matches_.size();) {
            size_t end = at + 1;
            while (end < matches_.size() && matches_[end].name_id == matches_[at].name_id) ++end;
            groups_.push_back({matches_[at].name_id, at, end});
            at = end;
        }
    }

    bool empty() const { return matches_.empty(); }

    void refine(const std::vector<QueryKeyword>& short_keywords);
    std::vector<ScoredRow> score(ScoreType kind, uint64_t keyword_total);

private:
    struct Group {
        uint32_t name_id;
        size_t begin, end;                      // in matches_
        size_t extra_begin = 0, extra_end = 0;  // in extra_, from the refinement
    };

    // With no sub-index every name passes. Otherwise the name's row must be in the sub-index,
    // which binary_search needs in ascending order. A name id past the name-to-row table never
    // passes.
    bool passes(uint32_t name_id) const {
        const SubIndex& sub = index_.sub_index;
        if (!sub) return true;
        return name_id < name_rows_.size() &&
               std::binary_search(sub->begin(), sub->end(), uint64_t{name_rows_[name_id]});
    }

    // The runs of keyword j after the sub-index filter, each added as one match.
    void add_runs(uint64_t j, uint32_t position, bool exact) {
        // Adjacent equal ids that survive the filter merge into one match whose occurrences is the
        // run length. For example, ids [4, 4, 7, 4] give (4, 2), (7, 1) and (4, 1); the last 4 is
        // a separate match because it is not adjacent to the first two.
        const IdList ids = table_.ids(j);
        uint32_t run_id = 0;
        uint32_t run = 0;
        for (uint64_t x = 0; x < ids.count; ++x) {
            const uint32_t id = ids[x];
            if (!passes(id)) continue;
            if (run > 0 && id == run_id) {
                ++run;
                continue;
            }
            if (run > 0) matches_.push_back({run_id, {j, position, run, exact}});
            run_id = id;
            run = 1;
        }
        if (run > 0) matches_.push_back({run_id, {j, position, run, exact}});
    }

    // Least-significant-digit radix sort on two 16-bit halves, low half first. Each pass is a
    // stable counting sort, and after the second swap the result is back in matches_.
    void radix_sort_by_name() {
        std::vector<NameMatch> tmp(matches_.size());
        for (int shift = 0; shift < 32; shift += 16) {
            std::vector<size_t> count(size_t{1} << 16, 0);
            for (const NameMatch& m : matches_) ++count[(m.name_id >> shift) & 0xFFFF];
            size_t sum = 0;
            // Turns the counts into an exclusive prefix sum, so each bucket holds its first output
            // slot. For example, counts [2, 0, 3] become [0, 2, 2].
            for (size_t& c : count) sum += std::exchange(c, sum);
            for (const NameMatch& m : matches_) tmp[count[(m.name_id >> shift) & 0xFFFF]++] = m;
            matches_.swap(tmp);
        }
    }

    // The keyword whose word is exactly `word`, if any; remembered for the rest of the search.
    std::optional<uint64_t> keyword_of(std::string_view word) {
        // Misses are cached as empty results too, so a word that appears in many candidate names
        // is bisected only once.
        auto it = exact_keywords_.find(std::string(word));
        if (it != exact_keywords_.end()) return it->second;
        auto found =
            lower_bound(0, table_.size(), [&](uint64_t j) { return table_.word(j); }, word);
        std::optional<uint64_t> j;
        // Only an equal word counts. A lower_bound hit on a larger word yields no keyword.
        if (found && found->second) j = found->first;
        exact_keywords_.emplace(std::string(word), j);
        return j;
    }

    // First name id of `row` by bisection of the name-to-row table; absent when no name has it.
    std::optional<uint64_t> first_name_of_row(uint32_t row) const {
        // Lower-bound bisection, which requires name_rows_ to ascend. It returns the smallest name
        // id that maps to row.
        uint64_t lo = 0, hi = name_rows_.size();
        while (lo < hi) {
            uint64_t mid = lo + (hi - lo) / 2;
            if (name_rows_[mid] < row)
                lo = mid + 1;
            else
                hi = mid;
        }
        if (lo == name_rows_.size() || name_rows_[lo] != row) return std::nullopt;
        return lo;
    }

    // Field 0 for the row's first name, else the k-th piece of field 2; absent when missing.
    static std::optional<std::string_view> name_text(std::string_view row, uint64_t k) {
        // k counts a row's names: 0 is field 0, and k >= 1 is the k-th synonym of field 2. Callers
        // pass name_id minus the row's first name id, which assumes a row's names have consecutive
        // ids in this order.
        if (k == 0) return first_field(row);
        auto synonyms = field(row, 2);
        if (!synonyms) return std::nullopt;
        std::optional<std::string_view> piece;
        uint64_t n = 0;
        for_each_synonym(*synonyms, [&](std::string_view p) {
            if (++n == k) piece = p;
        });
        return piece;
    }

    float score_name(const Group& g, uint64_t keyword_total);

    const PrefixIndex& index_;
    const KeywordTable table_;
    const std::vector<uint32_t>& name_rows_;
    const bool no_refinement_;
    std::vector<NameMatch> matches_;
    std::vector<Group> groups_;
    std::vector<Match> extra_;
    std::unordered_map<std::string, std::optional<uint64_t>> exact_keywords_;
    std::vector<std::pair<uint32_t, bool>> scratch_positions_;
    std::vector<std::pair<uint64_t, uint32_t>> scratch_keywords_;
};

// For each candidate, rereads the name text from the data, normalizes it and splits it into words.
// For each short keyword, it adds one extra match per distinct word that begins with that keyword
// and is itself a table word. Short keywords therefore only add to names already found by a long
// keyword.
void Search::refine(const std::vector<QueryKeyword>& short_keywords) {
    if (no_refinement_ || short_keywords.empty() || groups_.empty()) return;
    std::vector<std::string_view> words;
    for (Group& g : groups_) {
        // Both bounds start at the current size, so a group skipped below keeps an empty extra
        // range.
        g.extra_begin = g.extra_end = extra_.size();
        if (g.name_id >= name_rows_.size()) continue;
        const uint32_t row = name_rows_[g.name_id];
        auto first = first_name_of_row(row);
        if (!first) continue;
        // The row's first name cannot come after this name when the name-to-row table ascends.
        if (*first > g.name_id) panic("assertion failed: name_id <= id");
        auto row_text = index_.data.row(row);
        if (!row_text) continue;
        auto text = name_text(*row_text, g.name_id - *first);
        if (!text) continue;
        const std::string name = normalize(*text);
        words.clear();
        for_each_word(name, [&](std::string_view w) { words.push_back(w); });
        // Sorting brings equal words together so each run length is that word's count. For
        // example, "de la de" gives "de" with count 2 and "la" with count 1.
        std::sort(words.begin(), words.end());
        for (const QueryKeyword& s : short_keywords) {
            for (size_t at = 0; at < words.size();) {
                size_t end = at + 1;
                while (end < words.size() && words[end] == words[at]) ++end;
                std::string_view w = words[at];
                const auto count = static_cast<uint32_t>(end - at);
                at = end;
                if (!w.starts_with(s.text)) continue;
                if (auto j = keyword_of(w))
                    extra_.push_back({*j, s.position, count, w.size() == s.text.size()});
            }
        }
        g.extra_end = extra_.size();
    }
}

float Search::score_name(const Group& g, uint64_t keyword_total) {
    if (g.name_id >= index_.name_lengths->size())
        panic("index.lengths: no record for name " + std::to_string(g.name_id) +
              " (index files that do not belong together?)");
    const uint32_t name_length = (*index_.name_lengths)[g.name_id];
    auto each = [&](auto&& f) {
        for (size_t i = g.begin; i < g.end; ++i) f(matches_[i].match);
        for (size_t i = g.extra_begin; i < g.extra_end; ++i) f(extra_[i]);
    };
    uint64_t distinct_positions = 0;
    uint32_t exact = 0, prefix = 0, matched_words = 0;
    // A lone table match gives the same counts as the general path would, without the sorting.
    if (g.end - g.begin == 1 && g.extra_end == g.extra_begin) {
        const Match& m = matches_[g.begin].match;
        distinct_positions = 1;
        (m.exact ? exact : prefix) = 1;
        matched_words = m.occurrences;
    } else {
        // Per position, the kept match is an exact one when there is one.
        scratch_positions_.clear();
        each([&](const Match& m) { scratch_positions_.push_back({m.position, m.exact}); });
        // Pairs sort by position and then with false before true, so the last pair for a position
        // is exact when any match at that position is exact.
        std::sort(scratch_positions_.begin(), scratch_positions_.end());
        for (size_t i = 0; i < scratch_positions_.size(); ++i) {
            if (i + 1 < scratch_positions_.size() &&
                scratch_positions_[i + 1].first == scratch_positions_[i].first)
                continue;  // the last of a position's run is exact when any is
            ++distinct_positions;
            (scratch_positions_[i].second ? exact : prefix) += 1;
        }
        // Per distinct keyword, the occurrences of its first match in list order.
        scratch_keywords_.clear();
        each(
            [&](const Match& m) { scratch_keywords_.push_back({m.keyword_index, m.occurrences}); });
        // The stable sort keeps list order within each keyword, so the first entry of each
        // keyword's run is its first match, with table matches ahead of refinement matches.
        std::stable_sort(scratch_keywords_.begin(), scratch_keywords_.end(),
                         [](const auto& a, const auto& b) { return a.first < b.first; });
        for (size_t i = 0; i < scratch_keywords_.size(); ++i)
            if (i == 0 || scratch_keywords_[i].first != scratch_keywords_[i - 1].first)
                matched_words += scratch_keywords_[i].second;  // modulo 2^32
    }
    const uint64_t unmatched_keywords = keyword_total - distinct_positions;
    const uint32_t unmatched_words = name_length - matched_words;
    return occurrence_score(prefix, exact, unmatched_keywords, unmatched_words);
}

// Makes one scored row per group. A name id past the name-to-row table is skipped, and any score
// kind other than Occurrence panics on the first group reached.
std::vector<ScoredRow> Search::score(ScoreType kind, uint64_t keyword_total) {
    std::vector<ScoredRow> rows;
    rows.reserve(groups_.size());
    for (const Group& g : groups_) {
        if (g.name_id >= name_rows_.size()) continue;
        if (kind != ScoreType::Occurrence) panic("not implemented");
        rows.push_back({name_rows_[g.name_id], score_name(g, keyword_total)});
    }
    // Best score per row: rows arrive ascending whenever the name-to-row table ascends.
    auto by_row = [](const ScoredRow& a, const ScoredRow& b) { return a.row < b.row; };
    if (!std::is_sorted(rows.begin(), rows.end(), by_row))
        std::sort(rows.begin(), rows.end(), by_row);
    // Merges adjacent equal rows in place, keeping the higher score. For example, (5, 1.0), (5,
    // 1.5), (7, 0.2) becomes (5, 1.5), (7, 0.2).
    size_t kept = 0;
    for (size_t i = 0; i < rows.size(); ++i) {
        if (kept > 0 && rows[kept - 1].row == rows[i].row)
            rows[kept - 1].score = std::max(rows[kept - 1].score, rows[i].score);
        else
            rows[kept++] = rows[i];
    }
    rows.resize(kept);
    // Sorts best score first, with equal scores ordered by ascending row, so the ranking is
    // deterministic.
    std::sort(rows.begin(), rows.end(), [](const ScoredRow& a, const ScoredRow& b) {
        return a.score != b.score ? a.score > b.score : a.row < b.row;
    });
    return rows;
}

std::string matches_message(size_t count, std::string_view query,
                            std::chrono::steady_clock::time_point start) {
    // Splits the elapsed time into whole seconds and a nanosecond remainder, then combines them in
    // single precision as milliseconds. For example, 0 s and 1,234,567 ns prints "1.23ms".
    const auto elapsed = std::chrono::steady_clock::now() - start;
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(elapsed);
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed - secs);
    const float s = static_cast<float>(static_cast<uint64_t>(secs.count()));
    const float ns = static_cast<float>(static_cast<uint32_t>(nanos.count()));
    const float ms = (s + ns / 1000000000.0f) * 1000.0f;
    char millis[64];
    std::snprintf(millis, sizeof millis, "%.2f", static_cast<double>(ms));
    std::string message = "Got " + std::to_string(count) + " matches for query '";
    message.append(query);
    message += "' in ";
    message += millis;
    message += "ms";
    return message;
}

}  // namespace

std::optional<ScoreType> parse_score_type(std::string_view name) {
    // Only the lowercase and the capitalized spellings shown are accepted; any other casing yields
    // no score kind.
    if (name == "occurrence" || name == "Occurrence") return ScoreType::Occurrence;
    if (name == "count" || name == "Count") return ScoreType::Count;
    if (name == "tfidf" || name == "TfIdf") return ScoreType::TfIdf;
    if (name == "bm25" || name == "BM25") return ScoreType::BM25;
    return std::nullopt;
}

// For example, P=1, E=1, U=1, W=2 gives found 1.75, missing -0.5, sum 1.25 and unmatched -0.5, for
// a score of 0.75.
float occurrence_score(uint32_t p, uint32_t e, uint64_t u, uint32_t w) {
    // Each line is one single-precision operation; the build compiles without FP contraction.
    const float fp = static_cast<float>(p);
    const float fe = static_cast<float>(e);
    const float fu = static_cast<float>(u);
    const float fw = static_cast<float>(w);
    const float found = fp * 0.75f + fe;
    const float missing = fu * -0.5f;
    const float sum = found + missing;
    const float unmatched = fw * -0.25f;
    return unmatched + sum;
}

std::vector<ScoredRow> find_matches(const PrefixIndex& index, std::string_view query,
                                    ScoreType score, std::optional<uint64_t> min_keyword_length,
                                    bool no_refinement) {
    // Defaults to 3, and a given zero becomes 1. With the default, "de berg" has the short keyword
    // "de" and the long keyword "berg".
    const uint64_t m =
        !min_keyword_length ? kMinPrefixMatchesLen : std::max<uint64_t>(1, *min_keyword_length);
    const auto start = std::chrono::steady_clock::now();
    const std::string normalized = normalize(query);
    std::vector<QueryKeyword> long_keywords, short_keywords;
    uint64_t position = 0;
    for_each_word(normalized, [&](std::string_view w) {
        // A query of 2^32 keywords would need a far longer string than Python can hand us.
        TOVRIN_CHECK(position < 0xFFFFFFFFu, "too many query keywords");
        QueryKeyword kw{static_cast<uint32_t>(position++), w};
        (w.size() >= m ? long_keywords : short_keywords).push_back(kw);
    });
    // Short keywords count toward the unmatched keywords only when refinement runs. With
    // no_refinement they are ignored entirely, so a name that lacks them is not penalized.
    const uint64_t keyword_total =
        long_keywords.size() + (no_refinement ? 0 : short_keywords.size());

    Search search(index, no_refinement);
    for (const QueryKeyword& kw : long_keywords) search.add_long_keyword(kw);
    std::vector<ScoredRow> result;
    // When no long keyword matches anything, the result is empty, and the score kind is never
    // checked, so no panic can occur.
    if (!search.empty()) {
        search.group();
        search.refine(short_keywords);
        result = search.score(score, keyword_total);
    }
    // The debug record is written for every search, including one that finds nothing.
    TOVRIN_LOG_DEBUG("tovrin::prefix", matches_message(result.size(), query, start));
    return result;
}

}  // namespace tovrin::prefix
