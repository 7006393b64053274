// SPDX-License-Identifier: MIT
// Benchmark helper: the number of candidates a q-gram search verifies, per query.
//
//   qgram_candidates DATA_FILE INDEX_DIR < queries   (one "delta<TAB>query" per line, delta may be
//   "-")
//
// Prints one line per query: the number of candidates that reach the count threshold (what the
// worker pool verifies), or "error" when the threshold test fails.
#include <iostream>
#include <string>
#include <vector>

#include "error.hpp"
#include "qgram/index.hpp"
#include "qgram/search.hpp"
#include "text/normalize.hpp"

int main(int argc, char** argv) {
    using namespace tovrin;
    using namespace tovrin::qgram;
    if (argc != 3) {
        std::cerr << "usage: qgram_candidates DATA_FILE INDEX_DIR < queries\n";
        return 2;
    }
    QGramIndex index = QGramIndex::load(argv[1], argv[2]);
    std::string line;
    while (std::getline(std::cin, line)) {
        size_t tab = line.find('\t');
        std::string query = line.substr(tab + 1), delta_text = line.substr(0, tab);
        if (query.empty()) {
            std::cout << 0 << "\n";
            continue;
        }
        std::string normalized = normalize(query);
        std::vector<QGram> grams;
        for_each_q_gram(normalized, index.q, index.distance, false,
                        [&](const QGram& g) { grams.push_back(g); });
        uint64_t delta =
            delta_text == "-" ? default_delta(grams.size(), index.q) : std::stoull(delta_text);
        try {
            uint64_t threshold = count_threshold(grams.size(), index.q, delta);
            const Multiplicities table = multiplicities(grams);
            std::cout << index.merge_lists_above(table, threshold).size() << "\n";
        } catch (const Error&) {
            std::cout << "error\n";
        }
    }
}
