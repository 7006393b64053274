// SPDX-License-Identifier: MIT
// The five files of a q-gram index and the fixed sizes of their records.
#pragma once

#include <cstdint>
#include <string_view>

namespace tovrin::qgram {

inline constexpr std::string_view kNamesFile = "index.names";
inline constexpr std::string_view kNameOffsetsFile = "index.name-offsets";
inline constexpr std::string_view kQGramsFile = "index.qgrams";
inline constexpr std::string_view kQGramOffsetsFile = "index.qgram-offsets";
inline constexpr std::string_view kConfigFile = "index.config";

// A posting in "index.qgrams": u32 name id, u16 occurrences.
inline constexpr uint64_t kPostingSize = 6;
// "index.config": u32 q, u32 distance code.
inline constexpr uint64_t kConfigSize = 8;

inline constexpr uint16_t kMaxOccurrences = 65535;

}  // namespace tovrin::qgram
