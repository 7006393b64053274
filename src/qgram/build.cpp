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
#include <string>
#include <vector>

#include "qgram/files.hpp"
#include "qgram/index.hpp"
#include "utils/bisect.hpp"
#include "utils/error.hpp"
#include "utils/file_writer.hpp"
#include "utils/normalize.hpp"
#include "utils/synonyms.hpp"

namespace tovrin::qgram {

namespace {

constexpr uint32_t kNoName = std::numeric_limits<uint32_t>::max();  // never a name id

Error out_of_range() { return Error("out of range integral type conversion attempted"); }

Error synonyms_not_found(uint64_t row_id, std::string_view row) {
    return Error("synonyms not found in row " + std::to_string(row_id) + ": " + std::string(row));
}

Error too_many_names() {
    return Error("too many names, max " + std::to_string(kMaxNames) + " supported");
}

inline uint64_t mix(uint64_t x) {
    x ^= x >> 30;
    x *= 0xbf58476d1ce4e5b9ULL;
    x ^= x >> 27;
    x *= 0x94d049bb133111ebULL;
    return x ^ (x >> 31);
}

inline uint64_t load_u64(const char* p) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
}

inline uint64_t load_u32(const char* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

uint64_t hash_bytes(std::string_view s) {
    const char* p = s.data();
    const size_t n = s.size();
    uint64_t h = n * 0x9E3779B97F4A7C15ULL;
    if (n >= 8) {
        size_t i = 0;
        for (; i + 8 < n; i += 8) h = mix(h ^ load_u64(p + i));
        return mix(h ^ load_u64(p + n - 8));
    }
    if (n >= 4) return mix(h ^ (load_u32(p) << 32 | load_u32(p + n - 4)));
    if (n > 0) {
        auto b = [&](size_t i) { return static_cast<uint64_t>(static_cast<unsigned char>(p[i])); };
        return mix(h ^ (b(0) << 16 | b(n >> 1) << 8 | b(n - 1)));
    }
    return mix(h);
}

// Distinct q-grams, numbered from 0 in first-seen order, bytes kept in one arena.
class Interner {
public:
    Interner() : slots_(1 << 16, 0) { starts_.push_back(0); }

    uint32_t intern(std::string_view g) {
        const uint64_t h = hash_bytes(g);
        size_t mask = slots_.size() - 1;
        for (size_t s = h & mask;; s = (s + 1) & mask) {
            uint32_t slot = slots_[s];
            if (slot == 0) return insert(g, h, s);
            uint32_t id = slot - 1;
            if (hashes_[id] == static_cast<uint32_t>(h >> 32) && key(id) == g) return id;
        }
    }

    uint32_t size() const { return static_cast<uint32_t>(starts_.size() - 1); }
    std::string_view key(uint32_t id) const {
        return std::string_view(arena_).substr(starts_[id], starts_[id + 1] - starts_[id]);
    }

    void release_table() {
        std::vector<uint32_t>().swap(slots_);
        std::vector<uint32_t>().swap(hashes_);
    }

private:
    uint32_t insert(std::string_view g, uint64_t h, size_t s) {
        TOVRIN_CHECK(hashes_.size() < kNoName - 1, "too many distinct q-grams");
        const auto id = static_cast<uint32_t>(hashes_.size());
        arena_.append(g);
        starts_.push_back(arena_.size());
        hashes_.push_back(static_cast<uint32_t>(h >> 32));
        slots_[s] = id + 1;
        if (hashes_.size() * 2 > slots_.size()) grow();
        return id;
    }

    void grow() {
        std::vector<uint32_t> bigger(slots_.size() * 2, 0);
        const size_t mask = bigger.size() - 1;
        for (uint32_t id = 0; id < hashes_.size(); ++id) {
            size_t s = hash_bytes(key(id)) & mask;
            while (bigger[s] != 0) s = (s + 1) & mask;
            bigger[s] = id + 1;
        }
        slots_.swap(bigger);
    }

    std::string arena_;
    std::vector<uint64_t> starts_;   // key k is arena_[starts_[k], starts_[k + 1])
    std::vector<uint32_t> hashes_;   // high half of each key's hash
    std::vector<uint32_t> slots_;    // id + 1, or 0 when free
};

// Postings gathered name by name: per name, its distinct q-grams with their occurrences.
struct PairStream {
    std::vector<uint32_t> gram;
    std::vector<uint16_t> occurrences;
    std::vector<uint32_t> per_name;     // number of pairs of each name, in name-id order
    std::vector<uint64_t> postings;     // per q-gram id: number of names holding it
    std::vector<uint32_t> last_name;    // per q-gram id: the last name that held it
    std::vector<uint64_t> last_pair;    // per q-gram id: that name's pair
};

}  // namespace

void QGramIndex::build(const std::string& data_file, const std::string& index_dir, uint64_t q,
                       Distance distance, bool use_synonyms) {
    IndexData data = IndexData::open(data_file);
    const bool q_fits = q <= std::numeric_limits<uint32_t>::max();
    // Ped pads every name with q - 1 characters; a q that cannot be stored is refused before
    // that padding is ever made.
    if (distance == Distance::Ped && !q_fits) throw out_of_range();

    FileWriter names(join_index_path(index_dir, kNamesFile));
    FileWriter name_offsets(join_index_path(index_dir, kNameOffsetsFile));

    Interner grams;
    PairStream pairs;
    std::vector<std::string> row_names;
    uint64_t next_id = 0, names_offset = 0;
    const uint64_t rows = data.len();
    for (uint64_t r = 0; r < rows; ++r) {
        const std::string_view row = data.row_unchecked(r);
        row_names.clear();
        row_names.push_back(normalize(first_field(row)));
        if (use_synonyms) {
            auto synonyms = field(row, 2);
            if (!synonyms) throw synonyms_not_found(r, row);
            split_synonyms(*synonyms, row_names);
        }
        for (const std::string& name : row_names) {
            if (name.empty()) continue;
            const auto id = static_cast<uint32_t>(next_id);
            const size_t first_pair = pairs.gram.size();
            for_each_q_gram(name, q, distance, true, [&](std::string_view g) {
                const uint32_t gid = grams.intern(g);
                if (gid == pairs.last_name.size()) {
                    pairs.last_name.push_back(kNoName);
                    pairs.last_pair.push_back(0);
                    pairs.postings.push_back(0);
                }
                if (pairs.last_name[gid] == id) {
                    uint16_t& occ = pairs.occurrences[pairs.last_pair[gid]];
                    if (occ < kMaxOccurrences) ++occ;
                } else {
                    pairs.last_name[gid] = id;
                    pairs.last_pair[gid] = pairs.gram.size();
                    pairs.gram.push_back(gid);
                    pairs.occurrences.push_back(1);
                    ++pairs.postings[gid];
                }
            });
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
    grams.release_table();
    std::vector<uint32_t>().swap(pairs.last_name);
    std::vector<uint64_t>().swap(pairs.last_pair);

    // Lay the postings out by q-gram id; within a list they arrive in ascending name id.
    const uint32_t vocabulary = grams.size();
    std::vector<uint64_t>& cursor = pairs.postings;
    uint64_t total = 0;
    for (uint64_t& c : cursor) {
        uint64_t n = c;
        c = total;
        total += n;
    }
    std::vector<uint32_t> posting_name(total);
    std::vector<uint16_t> posting_occ(total);
    {
        size_t at = 0;
        for (uint64_t name_id = 0; name_id < pairs.per_name.size(); ++name_id) {
            for (uint32_t k = 0; k < pairs.per_name[name_id]; ++k, ++at) {
                const uint64_t pos = cursor[pairs.gram[at]]++;
                posting_name[pos] = static_cast<uint32_t>(name_id);
                posting_occ[pos] = pairs.occurrences[at];
            }
        }
    }
    std::vector<uint32_t>().swap(pairs.gram);
    std::vector<uint16_t>().swap(pairs.occurrences);
    std::vector<uint32_t>().swap(pairs.per_name);
    // cursor[g] is now the end of list g, and the start of list g + 1.

    std::vector<uint32_t> order(vocabulary);
    for (uint32_t g = 0; g < vocabulary; ++g) order[g] = g;
    std::sort(order.begin(), order.end(),
              [&](uint32_t a, uint32_t b) { return compare_bytes(grams.key(a), grams.key(b)) < 0; });

    FileWriter qgrams(join_index_path(index_dir, kQGramsFile));
    FileWriter qgram_offsets(join_index_path(index_dir, kQGramOffsetsFile));
    std::vector<unsigned char> buffer;
    uint64_t entry_offset = 0;
    for (uint32_t g : order) {
        const std::string_view key = grams.key(g);
        const uint64_t begin = g == 0 ? 0 : cursor[g - 1], end = cursor[g];
        qgrams.write(key);
        qgram_offsets.put_u64(entry_offset);
        qgram_offsets.put_u64(end - begin);
        entry_offset += key.size();
        buffer.resize((end - begin) * kPostingSize);
        unsigned char* out = buffer.data();
        for (uint64_t k = begin; k < end; ++k, out += kPostingSize) {
            std::memcpy(out, &posting_name[k], 4);
            std::memcpy(out + 4, &posting_occ[k], 2);
        }
        qgrams.write(buffer.data(), buffer.size());
        entry_offset += buffer.size();
    }

    FileWriter config(join_index_path(index_dir, kConfigFile));
    config.put_u32(static_cast<uint32_t>(q));
    config.put_u32(distance_code(distance));

    commit_files({&config, &qgram_offsets, &qgrams, &name_offsets, &names});
}

}  // namespace tovrin::qgram
