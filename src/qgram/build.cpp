// SPDX-License-Identifier: MIT
// Building the five files of a q-gram index.
//
// Names are written as they are taken. Each name's q-grams are interned to dense ids and folded
// into (q-gram id, occurrences) pairs; after the last row the pairs are counted into one flat
// postings array, which comes out sorted by name id because names arrive in id order. Only the
// distinct q-grams are sorted by their bytes.
#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "error.hpp"
#include "index/synonyms.hpp"
#include "qgram/files.hpp"
#include "qgram/index.hpp"
#include "store/disk_space.hpp"
#include "store/file_writer.hpp"
#include "store/index_dir.hpp"
#include "text/normalize.hpp"

namespace tovrin::qgram {

namespace {

constexpr uint32_t kNoName = std::numeric_limits<uint32_t>::max();  // never a name id

Error out_of_range() { return Error("out of range integral type conversion attempted"); }

// Distinct q-grams, numbered from 0 in first-seen order, kept in one arena as their padding (a
// LEB128 number) and their text. A slot holds a key of up to 8 bytes itself (most q-grams), else
// its hash, and the q-gram's build state, so a q-gram usually costs one cache line.
class Interner {
public:
    struct Slot {
        uint64_t tag = 0;
        uint32_t id_plus_one = 0;      // 0: free
        uint32_t length = 0;           // the key's length, saturated
        uint32_t last_name = kNoName;  // the last name holding the q-gram
        uint32_t postings = 0;         // names holding it
        uint64_t last_pair = 0;        // that name's pair
    };

    Interner() : slots_(1 << 16) { starts_.push_back(0); }

    // Starts loading the slot where a key of hash `h` begins its probe.
    void prefetch(uint64_t h) const { __builtin_prefetch(&slots_[h & (slots_.size() - 1)]); }

    // `g` in canonical form.
    Slot& intern(const QGram& g, uint64_t h) {
        const uint64_t tag = tag_of(g, h);
        const uint64_t size = g.size();
        const size_t mask = slots_.size() - 1;
        for (size_t s = h & mask;; s = (s + 1) & mask) {
            Slot& slot = slots_[s];
            if (slot.id_plus_one == 0) return insert(g, tag, s);
            if (slot.tag == tag && slot.length == saturated(size) &&
                (size <= 8 || key(slot.id_plus_one - 1) == g))
                return slot;
        }
    }

    uint32_t size() const { return static_cast<uint32_t>(starts_.size() - 1); }
    QGram key(uint32_t id) const {
        const char* p = arena_.data() + starts_[id];
        const char* const end = arena_.data() + starts_[id + 1];
        uint64_t pad = 0;
        for (unsigned shift = 0;; shift += 7) {
            const auto b = static_cast<unsigned char>(*p++);
            pad |= uint64_t{b & 0x7Fu} << shift;
            if (b < 0x80) break;
        }
        return {pad, std::string_view(p, static_cast<size_t>(end - p))};
    }

    // Per q-gram id, the number of names holding it; releases the table.
    std::vector<uint64_t> take_posting_counts() {
        std::vector<uint64_t> counts(size(), 0);
        for (const Slot& slot : slots_)
            if (slot.id_plus_one != 0) counts[slot.id_plus_one - 1] = slot.postings;
        std::vector<Slot>().swap(slots_);
        return counts;
    }

private:
    static uint32_t saturated(uint64_t n) {
        return static_cast<uint32_t>(std::min<uint64_t>(n, UINT32_MAX));
    }

    // The bytes themselves for a key of up to 8 bytes.
    static uint64_t tag_of(const QGram& g, uint64_t h) {
        if (g.size() > 8) return h;
        char bytes[8] = {};
        std::memset(bytes, '$', g.pad);
        std::memcpy(bytes + g.pad, g.text.data(), g.text.size());
        uint64_t v;
        std::memcpy(&v, bytes, 8);
        return v;
    }

    Slot& insert(const QGram& g, uint64_t tag, size_t s) {
        TOVRIN_CHECK(size() < kNoName - 1, "too many distinct q-grams");
        const uint32_t id = size();
        for (uint64_t pad = g.pad;; pad >>= 7) {
            if (pad < 0x80) {
                arena_.push_back(static_cast<char>(pad));
                break;
            }
            arena_.push_back(static_cast<char>(0x80 | (pad & 0x7F)));
        }
        arena_.append(g.text);
        starts_.push_back(arena_.size());
        slots_[s].tag = tag;
        slots_[s].id_plus_one = id + 1;
        slots_[s].length = saturated(g.size());
        if (static_cast<size_t>(size()) * 2 <= slots_.size()) return slots_[s];
        grow();
        return intern(g, hash_q_gram(g));
    }

    void grow() {
        std::vector<Slot> bigger(slots_.size() * 2);
        const size_t mask = bigger.size() - 1;
        for (const Slot& old : slots_) {
            if (old.id_plus_one == 0) continue;
            size_t s = hash_q_gram(key(old.id_plus_one - 1)) & mask;
            while (bigger[s].id_plus_one != 0) s = (s + 1) & mask;
            bigger[s] = old;
        }
        slots_.swap(bigger);
    }

    std::string arena_;
    std::vector<uint64_t> starts_;  // key k is arena_[starts_[k], starts_[k + 1])
    std::vector<Slot> slots_;
};

// Writes the bytes of `g`; the padding is never laid out in memory.
void write_q_gram(FileWriter& out, const QGram& g) {
    out.write_repeated('$', g.pad);
    out.write(g.text);
}

// a + b, or UINT64_MAX when that does not fit.
uint64_t add_saturated(uint64_t a, uint64_t b) {
    uint64_t sum;
    return __builtin_add_overflow(a, b, &sum) ? UINT64_MAX : sum;
}

// An append-only array in blocks: no copy and no spare half when it grows.
template <typename T>
class Blocks {
public:
    static constexpr size_t kBlock = size_t{1} << 20;

    void push_back(T v) {
        if (size_ % kBlock == 0) blocks_.emplace_back(new T[kBlock]);
        blocks_.back()[size_ % kBlock] = v;
        ++size_;
    }
    T& operator[](size_t i) { return blocks_[i / kBlock][i % kBlock]; }
    size_t size() const { return size_; }
    void clear() {
        blocks_.clear();
        size_ = 0;
    }

private:
    std::vector<std::unique_ptr<T[]>> blocks_;
    size_t size_ = 0;
};

// Postings gathered name by name: per name, its distinct q-grams with their occurrences.
struct PairStream {
    Blocks<uint32_t> gram;
    Blocks<uint16_t> occurrences;
    std::vector<uint32_t> per_name;  // number of pairs of each name, in name-id order
};

}  // namespace

void QGramIndex::build(const std::string& data_file, const std::string& index_dir, uint64_t q,
                       Distance distance, bool use_synonyms, uint64_t postings_per_pass) {
    // One bound on waiting for other processes, for the data file and the commit.
    fs::Patience patience;
    IndexData data = IndexData::open(data_file, patience);
    const bool q_fits = q <= std::numeric_limits<uint32_t>::max();
    // Under Ped every q-gram is q characters long: a q that cannot be stored is refused before
    // any row is read.
    if (distance == Distance::Ped && !q_fits) throw out_of_range();

    const IndexDir dir = IndexDir::for_build(index_dir, patience);
    FileWriter names(dir, kNamesFile);
    FileWriter name_offsets(dir, kNameOffsetsFile);

    Interner grams;
    PairStream pairs;
    std::vector<std::string> row_names;
    std::vector<std::pair<QGram, uint64_t>> batch;
    uint64_t next_id = 0, names_offset = 0;
    const uint64_t rows = data.len();
    for (uint64_t r = 0; r < rows; ++r) {
        const std::string_view row = data.row_unchecked(r);
        tovrin::row_names(r, row, use_synonyms, row_names);
        for (const std::string& name : row_names) {
            if (name.empty()) continue;
            const auto id = static_cast<uint32_t>(next_id);
            const size_t first_pair = pairs.gram.size();
            // Hash every q-gram of the name first so the table's cache misses overlap.
            batch.clear();
            for_each_q_gram(name, q, distance, true, [&](const QGram& g) {
                const uint64_t h = hash_q_gram(g);
                grams.prefetch(h);
                batch.emplace_back(g, h);
            });
            for (const auto& [g, h] : batch) {
                Interner::Slot& slot = grams.intern(g, h);
                if (slot.last_name == id) {
                    uint16_t& occ = pairs.occurrences[slot.last_pair];
                    if (occ < kMaxOccurrences) ++occ;
                } else {
                    slot.last_name = id;
                    slot.last_pair = pairs.gram.size();
                    pairs.gram.push_back(slot.id_plus_one - 1);
                    pairs.occurrences.push_back(1);
                    ++slot.postings;
                }
            }
            const size_t name_pairs = pairs.gram.size() - first_pair;
            TOVRIN_CHECK(name_pairs < kNoName, "too many distinct q-grams in one name");
            pairs.per_name.push_back(static_cast<uint32_t>(name_pairs));
            if (next_id == kMaxNames) throw too_many_names();
            names.write(name);
            name_offsets.put_u64(names_offset);
            name_offsets.put_u64(r);
            ++next_id;
            names_offset += name.size();
        }
    }
    if (!q_fits) throw out_of_range();

    // The file lists the q-grams in byte order of their keys; number them so.
    const uint32_t vocabulary = grams.size();
    std::vector<uint32_t> order(vocabulary);
    for (uint32_t g = 0; g < vocabulary; ++g) order[g] = g;
    std::sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
        return compare_q_grams(grams.key(a), grams.key(b)) < 0;
    });
    std::vector<uint32_t> rank(vocabulary);
    for (uint32_t p = 0; p < vocabulary; ++p) rank[order[p]] = p;
    // start[p]: the first posting of the q-gram at position p, counted over the whole file.
    std::vector<uint64_t> start(uint64_t{vocabulary} + 1, 0);
    {
        const std::vector<uint64_t> counts = grams.take_posting_counts();
        for (uint32_t p = 0; p < vocabulary; ++p) start[p + 1] = start[p] + counts[order[p]];
    }

    // Keys may be far longer than the data under Ped with a large q: a build that cannot fit fails
    // before it writes them, leaving the old index as it was.
    uint64_t qgrams_size = 0;
    for (uint32_t p = 0; p < vocabulary; ++p)
        qgrams_size = add_saturated(qgrams_size, grams.key(order[p]).size());
    qgrams_size = add_saturated(qgrams_size, start[vocabulary] * kPostingSize);
    require_free_space(index_dir,
                       add_saturated(qgrams_size, uint64_t{vocabulary} * 16 + kConfigSize));

    FileWriter qgrams(dir, kQGramsFile);
    FileWriter qgram_offsets(dir, kQGramOffsetsFile);
    uint64_t entry_offset = 0;
    for (uint32_t p = 0; p < vocabulary; ++p) {
        const uint64_t count = start[p + 1] - start[p];
        qgram_offsets.put_u64(entry_offset);
        qgram_offsets.put_u64(count);
        entry_offset += grams.key(order[p]).size() + count * kPostingSize;
    }

    // The postings are gathered for a run of positions at a time, each pass reading all pairs,
    // so that they never sit in memory all at once beside the pairs. Pairs come in name-id order,
    // so every list comes out ascending.
    std::vector<unsigned char> records;
    std::vector<uint64_t> fill;
    for (uint32_t lo = 0; lo < vocabulary;) {
        uint32_t hi = lo + 1;
        while (hi < vocabulary && start[hi + 1] - start[lo] <= postings_per_pass) ++hi;
        const uint64_t base = start[lo];
        records.resize((start[hi] - base) * kPostingSize);
        fill.assign(start.begin() + lo, start.begin() + hi);
        size_t at = 0;
        for (uint64_t name_id = 0; name_id < pairs.per_name.size(); ++name_id) {
            const auto id = static_cast<uint32_t>(name_id);
            for (uint32_t k = 0; k < pairs.per_name[name_id]; ++k, ++at) {
                const uint32_t p = rank[pairs.gram[at]];
                if (p < lo || p >= hi) continue;
                unsigned char* out = &records[(fill[p - lo]++ - base) * kPostingSize];
                const uint16_t occ = pairs.occurrences[at];
                std::memcpy(out, &id, 4);
                std::memcpy(out + 4, &occ, 2);
            }
        }
        for (uint32_t p = lo; p < hi; ++p) {
            write_q_gram(qgrams, grams.key(order[p]));
            qgrams.write(&records[(start[p] - base) * kPostingSize],
                         (start[p + 1] - start[p]) * kPostingSize);
        }
        lo = hi;
    }
    pairs.gram.clear();
    pairs.occurrences.clear();

    FileWriter config(dir, kConfigFile);
    config.put_u32(static_cast<uint32_t>(q));
    config.put_u32(distance_code(distance));

    commit_files(dir, {&config, &qgram_offsets, &qgrams, &name_offsets, &names});
}

}  // namespace tovrin::qgram
