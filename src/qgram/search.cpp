// SPDX-License-Identifier: MIT
// The q-gram search.
#include "qgram/search.hpp"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <limits>
#include <queue>

#include "error.hpp"
#include "qgram/pool.hpp"
#include "text/normalize.hpp"
#include "text/utf8.hpp"

namespace tovrin::qgram {

uint64_t default_delta(uint64_t n, uint64_t q) {
    // q + 1 cannot wrap for the 32-bit q of a loaded index; guard anyway.
    return q == UINT64_MAX ? 0 : n / (q + 1);
}

uint64_t count_threshold(uint64_t n, uint64_t q, uint64_t delta) {
    uint64_t product;
    if (__builtin_mul_overflow(q, delta, &product) || product >= n)
        throw Error("threshold for filtering distance computations must be positive, lower delta");
    return n - product;
}

Multiplicities multiplicities(std::vector<QGram> grams) {
    std::sort(grams.begin(), grams.end(),
              [](const QGram& a, const QGram& b) { return compare_q_grams(a, b) < 0; });
    Multiplicities table;
    for (const QGram& g : grams) {
        if (!table.empty() && table.back().first == g)
            ++table.back().second;
        else
            table.emplace_back(g, 1);
    }
    return table;
}

Verifier::Verifier(const QGramIndex& index, std::string_view normalized_query, uint64_t delta,
                   uint64_t threshold)
    : index_(index), pattern_(normalized_query), delta_(delta), threshold_(threshold) {}

std::optional<Match> Verifier::verify_candidate(const Candidate& candidate) const {
    if (candidate.count < threshold_) return std::nullopt;
    auto name = index_.name_bytes(candidate.name_id);
    if (!name || utf8::validate(*name)) return std::nullopt;
    uint64_t distance, edit;
    if (index_.distance == Distance::Ped) {
        if (!pattern_.prefix_then_levenshtein(*name, delta_, distance, edit)) return std::nullopt;
    } else {
        distance = pattern_.infix_distance(*name);
        if (distance > delta_) return std::nullopt;
        edit = pattern_.levenshtein(*name);
    }
    return Match{candidate.name_id, distance, edit};
}

Matches rank(const QGramIndex& index, Matches verified) {
    const U64Array& rows = *index.name_rows;
    for (Match& m : verified) m.id = rows[m.id];
    auto by_row = [](const Match& a, const Match& b) {
        return std::tie(a.id, a.distance, a.edit_distance) <
               std::tie(b.id, b.distance, b.edit_distance);
    };
    std::sort(verified.begin(), verified.end(), by_row);
    verified.erase(std::unique(verified.begin(), verified.end(),
                               [](const Match& a, const Match& b) { return a.id == b.id; }),
                   verified.end());
    std::sort(verified.begin(), verified.end(), [](const Match& a, const Match& b) {
        return std::tie(a.distance, a.edit_distance, a.id) <
               std::tie(b.distance, b.edit_distance, b.id);
    });
    return verified;
}

namespace {

bool passes_sub_index(const QGramIndex& index, uint64_t name_id) {
    if (!index.sub_index) return true;
    const auto& rows = *index.name_rows;
    return name_id < rows.size() && sub_index_allows(index.sub_index, rows[name_id]);
}

struct WeightedList {
    PostingList list;
    uint64_t weight;  // the q-gram's multiplicity in the query
    uint64_t contribution(uint64_t k) const {
        return std::min<uint64_t>(weight, list.occurrences(k));
    }
};

// First position at or after `from` whose name id is not below `id` (the list is ascending).
uint64_t gallop(const PostingList& list, uint64_t from, uint32_t id) {
    uint64_t step = 1, lo = from, hi = from;
    while (hi < list.count && list.name_id(hi) < id) {
        lo = hi + 1;
        hi += step;
        step *= 2;
    }
    hi = std::min(hi, list.count);
    while (lo < hi) {
        uint64_t mid = lo + (hi - lo) / 2;
        if (list.name_id(mid) < id)
            lo = mid + 1;
        else
            hi = mid;
    }
    return lo;
}

// Counters for scan_count, all zero between merges, the same bytes read as 8- or 16-bit counters.
class Counters {
public:
    Counters() = default;
    Counters(const Counters&) = delete;
    Counters& operator=(const Counters&) = delete;
    ~Counters() { std::free(bytes_); }

    // At least `n` zero counters. Fresh ones come from calloc, so pages never counted in stay
    // unmapped.
    template <typename Counter>
    Counter* get(uint64_t n) {
        const uint64_t need = n * sizeof(Counter);
        if (size_ < need) {
            drop();
            bytes_ = std::calloc(need, 1);
            if (!bytes_) throw std::bad_alloc();
            size_ = need;
        }
        return static_cast<Counter*>(bytes_);
    }

    void drop() {
        std::free(bytes_);
        bytes_ = nullptr;
        size_ = 0;
        std::vector<uint32_t>().swap(touched);
    }

    std::vector<uint32_t> touched;  // ids counted, in sparse merges

private:
    void* bytes_ = nullptr;
    uint64_t size_ = 0;
};

// One set of counters is kept for the process and lent to one merge at a time. Searches hold the
// interpreter lock, so that is the rule; a merge that finds the set lent (C++ callers on other
// threads) counts in a set of its own, freed afterwards. Memory kept thus does not grow with the
// number of threads that ever searched.
class CountersLease {
public:
    CountersLease() : shared_(!lent_.test_and_set(std::memory_order_acquire)) {}
    CountersLease(const CountersLease&) = delete;
    CountersLease& operator=(const CountersLease&) = delete;
    ~CountersLease() {
        if (!shared_) return;
        if (!zeroed_) shared_set().drop();  // a merge cut short leaves counters set
        lent_.clear(std::memory_order_release);
    }

    Counters& counters() { return shared_ ? shared_set() : own_; }
    // Every counter is back at zero.
    void zeroed() { zeroed_ = true; }

private:
    // Never destroyed: no exit-time destructor can race a late search.
    static Counters& shared_set() {
        static Counters* const set = new Counters;
        return *set;
    }
    static inline std::atomic_flag lent_;

    bool shared_;
    bool zeroed_ = false;
    Counters own_;
};

// ScanCount: adds every posting of `lists` into one counter per name and returns the names whose
// count reaches `need`, ascending by name id; ids that are not names are passed over. The
// narrowest type that holds the lists' total weight keeps the counters small. Absent when a
// counter would overflow all the same, which only a list holding a name more than once can cause.
// The largest total weight that scan_count counts (in 16 bits).
constexpr uint64_t kMaxCounted = std::numeric_limits<uint16_t>::max();

template <typename Counter>
std::optional<Candidates> scan_count(std::span<const WeightedList> lists, uint64_t names,
                                     uint64_t need) {
    constexpr uint64_t kMax = std::numeric_limits<Counter>::max();
    CountersLease lease;
    Counter* const counts = lease.counters().get<Counter>(names);
    std::vector<uint32_t>& touched = lease.counters().touched;
    uint64_t postings = 0;
    for (const WeightedList& l : lists) postings += l.list.count;
    // With many postings most counters are touched: reading them all in id order beats
    // remembering and sorting the touched ones.
    const bool dense = postings > names / 16;
    touched.clear();
    bool overflow = false;
    for (const WeightedList& l : lists) {
        for (uint64_t k = 0; k < l.list.count; ++k) {
            const uint32_t id = l.list.name_id(k);
            if (id >= names) continue;
            if (!dense && counts[id] == 0) touched.push_back(id);
            const uint64_t sum = counts[id] + l.contribution(k);
            overflow |= sum > kMax;
            counts[id] = static_cast<Counter>(sum);
        }
    }
    Candidates found;
    if (dense) {
        for (uint64_t id = 0; id < names; ++id) {
            if (counts[id] != 0 && counts[id] >= need) found.push_back({id, counts[id]});
            counts[id] = 0;
        }
    } else {
        size_t kept = 0;
        for (uint32_t id : touched) {
            if (counts[id] >= need)
                touched[kept++] = id;
            else
                counts[id] = 0;
        }
        touched.resize(kept);
        std::sort(touched.begin(), touched.end());
        found.reserve(kept);
        for (uint32_t id : touched) {
            found.push_back({id, counts[id]});
            counts[id] = 0;
        }
    }
    lease.zeroed();
    if (overflow) return std::nullopt;
    return found;
}

}  // namespace

Candidates QGramIndex::merge_lists(const Multiplicities& table) const {
    std::vector<std::pair<uint64_t, uint64_t>, PageAllocator<std::pair<uint64_t, uint64_t>>>
        contributions;
    for (const auto& [gram, c] : table) {
        auto list = lookup_qgram(gram);
        if (!list) continue;
        for (uint64_t k = 0; k < list->count; ++k) {
            const uint32_t id = list->name_id(k);
            if (passes_sub_index(*this, id))
                contributions.emplace_back(id, std::min<uint64_t>(c, list->occurrences(k)));
        }
    }
    std::sort(contributions.begin(), contributions.end());
    Candidates out;
    for (const auto& [id, value] : contributions) {
        if (!out.empty() && out.back().name_id == id)
            out.back().count += value;
        else
            out.push_back({id, value});
    }
    return out;
}

// MergeOpt (Sarawagi and Kirpal 2004), weighted: the longest lists whose weights add up to less
// than the threshold are set aside, since a name found in none of the others cannot reach it.
// The others are merged by a heap; each name they yield is then probed in the long lists.
// Lists that are not strictly ascending (inconsistent files) fall back to the plain merge.
Candidates QGramIndex::merge_lists_above(const Multiplicities& table, uint64_t threshold) const {
    std::vector<WeightedList> lists;
    uint64_t total_weight = 0;
    for (const auto& [gram, c] : table) {
        if (auto list = lookup_qgram(gram); list && list->count > 0) {
            lists.push_back({*list, c});
            total_weight += c;
        }
    }
    auto plain = [&] {
        Candidates all = merge_lists(table);
        std::erase_if(all, [&](const Candidate& c) { return c.count < threshold; });
        return all;
    };
    if (total_weight < threshold) return {};
    std::sort(lists.begin(), lists.end(), [](const WeightedList& a, const WeightedList& b) {
        return a.list.count > b.list.count;
    });
    size_t long_count = 0;
    uint64_t long_weight = 0;
    while (long_count < lists.size() && long_weight + lists[long_count].weight < threshold)
        long_weight += lists[long_count++].weight;
    // Probing the long lists costs a search per candidate and long list; when the short lists
    // could yield more candidates than that is worth, every list is counted instead.
    uint64_t short_postings = 0, long_postings = 0;
    for (size_t i = 0; i < lists.size(); ++i)
        (i < long_count ? long_postings : short_postings) += lists[i].list.count;
    if (long_count > 0 && short_postings * long_count > long_postings &&
        total_weight <= kMaxCounted) {
        long_count = 0;
        long_weight = 0;
    }
    for (size_t i = 0; i < long_count; ++i)
        if (!is_strictly_ascending(lists[i].list)) return plain();
    const std::span<const WeightedList> long_lists(lists.data(), long_count);
    const std::span<const WeightedList> short_lists(lists.data() + long_count,
                                                    lists.size() - long_count);

    std::vector<uint64_t> long_pos(long_count, 0);
    Candidates out;
    auto finish = [&](uint32_t id, uint64_t count) {
        if (count + long_weight < threshold) return;
        uint64_t remaining = long_weight;
        for (size_t i = 0; i < long_lists.size(); ++i) {
            remaining -= long_lists[i].weight;
            uint64_t& pos = long_pos[i];
            pos = gallop(long_lists[i].list, pos, id);
            if (pos < long_lists[i].list.count && long_lists[i].list.name_id(pos) == id)
                count += long_lists[i].contribution(pos);
            if (count + remaining < threshold) return;
        }
        if (id < name_count() && passes_sub_index(*this, id)) out.push_back({id, count});
    };

    uint64_t short_weight = 0;
    for (const WeightedList& l : short_lists) short_weight += l.weight;
    if ((short_lists.size() > 2 || long_count == 0) && short_weight <= kMaxCounted) {
        const uint64_t need = threshold - long_weight;
        auto partial = short_weight <= std::numeric_limits<uint8_t>::max()
                           ? scan_count<uint8_t>(short_lists, name_count(), need)
                           : scan_count<uint16_t>(short_lists, name_count(), need);
        if (!partial) return plain();
        for (const Candidate& c : *partial) finish(static_cast<uint32_t>(c.name_id), c.count);
        return out;
    }

    // Heap of (name id, list) over the short lists' current postings.
    using Head = std::pair<uint32_t, uint32_t>;
    std::priority_queue<Head, std::vector<Head>, std::greater<Head>> heap;
    std::vector<uint64_t> pos(short_lists.size(), 0);
    for (uint32_t i = 0; i < short_lists.size(); ++i)
        heap.push({short_lists[i].list.name_id(0), i});
    bool have = false;
    uint32_t current = 0;
    uint64_t count = 0;
    while (!heap.empty()) {
        auto [id, i] = heap.top();
        heap.pop();
        if (have && id != current) finish(current, count), count = 0;
        current = id;
        have = true;
        const WeightedList& l = short_lists[i];
        count += l.contribution(pos[i]);
        if (++pos[i] < l.list.count) {
            const uint32_t next = l.list.name_id(pos[i]);
            if (next <= id) return plain();
            heap.push({next, i});
        }
    }
    if (have) finish(current, count);
    return out;
}

Matches QGramIndex::find_matches(std::string_view query, std::optional<uint64_t> delta) const {
    if (query.empty()) return {};
    const std::string normalized = normalize(query);
    // Views into `normalized`: a q-gram costs the same whatever its padding.
    std::vector<QGram> grams;
    for_each_q_gram(normalized, q, distance, false, [&](const QGram& g) { grams.push_back(g); });
    const uint64_t n = grams.size();
    const uint64_t bound = delta ? *delta : default_delta(n, q);
    const uint64_t threshold = count_threshold(n, q, bound);

    const Multiplicities table = multiplicities(std::move(grams));

    const Candidates candidates = merge_lists_above(table, threshold);
    WorkerPool::instance();  // made by the first search that gets this far, candidates or not
    const Verifier verifier(*this, normalized, bound, threshold);
    Matches verified = parallel_filter_map<Match, PageAllocator<Match>>(
        std::span<const Candidate>(candidates),
        [&](const Candidate& c) { return verifier.verify_candidate(c); });
    return rank(*this, std::move(verified));
}

}  // namespace tovrin::qgram
