// SPDX-License-Identifier: MIT
// Distance kinds and q-grams.
#include "qgram/qgrams.hpp"

#include "utils/error.hpp"

namespace tovrin::qgram {

Distance distance_from_arg(std::string_view text) {
    if (text == "ped" || text == "PED") return Distance::Ped;
    if (text == "ied" || text == "IED") return Distance::Ied;
    throw Error("invalid distance type");
}

std::string_view distance_name(Distance d) { return d == Distance::Ped ? "ped" : "ied"; }

std::optional<Distance> distance_from_code(uint32_t code) {
    if (code == 0) return Distance::Ped;
    if (code == 1) return Distance::Ied;
    return std::nullopt;
}

std::vector<std::string> compute_q_grams(std::string_view name, uint64_t q, Distance kind,
                                         bool short_names) {
    std::vector<std::string> out;
    for_each_q_gram(name, q, kind, short_names, [&](std::string_view g) { out.emplace_back(g); });
    return out;
}

namespace detail {

void check_q_gram_args(std::string_view name, uint64_t q) {
    TOVRIN_CHECK(!name.empty(), "name must not be empty");
    TOVRIN_CHECK(q > 0, "q must be greater than 0");
}

void char_boundaries(std::string_view text, std::vector<size_t>& out) {
    out.clear();
    for (size_t i = 0; i < text.size(); ++i)
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) out.push_back(i);
    out.push_back(text.size());
}

}  // namespace detail

}  // namespace tovrin::qgram
