// SPDX-License-Identifier: MIT
// The five files of a q-gram index and the fixed sizes of their records.
#pragma once

#include <cstdint>
#include <string_view>

#include "store/index_names.hpp"

namespace tovrin::qgram {

inline constexpr std::string_view kNamesFile = index_names::kQGramNames;
inline constexpr std::string_view kNameOffsetsFile = index_names::kQGramNameOffsets;
inline constexpr std::string_view kQGramsFile = index_names::kQGramQGrams;
inline constexpr std::string_view kQGramOffsetsFile = index_names::kQGramQGramOffsets;
inline constexpr std::string_view kConfigFile = index_names::kQGramConfig;

// A posting in "index.qgrams": u32 name id, u16 occurrences.
inline constexpr uint64_t kPostingSize = 6;
// "index.config": u32 q, u32 distance code.
inline constexpr uint64_t kConfigSize = 8;

inline constexpr uint16_t kMaxOccurrences = 65535;

}  // namespace tovrin::qgram
