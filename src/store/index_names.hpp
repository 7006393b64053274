// SPDX-License-Identifier: MIT
// The names of the files that builds commit into an index directory. A prefix index and a q-gram
// index may share one directory, so its journal may name the files of either.
#pragma once

#include <array>
#include <string_view>

namespace tovrin::index_names {

inline constexpr std::string_view kPrefixIdToIndex = "index.id-to-index";
inline constexpr std::string_view kPrefixLengths = "index.lengths";
inline constexpr std::string_view kPrefixData = "index.data";
inline constexpr std::string_view kPrefixOffsets = "index.offsets";

inline constexpr std::string_view kQGramNames = "index.names";
inline constexpr std::string_view kQGramNameOffsets = "index.name-offsets";
inline constexpr std::string_view kQGramQGrams = "index.qgrams";
inline constexpr std::string_view kQGramQGramOffsets = "index.qgram-offsets";
inline constexpr std::string_view kQGramConfig = "index.config";

// The files of one build of each kind; a commit's journal names files of one of them.
inline constexpr std::array kPrefix = {kPrefixIdToIndex, kPrefixLengths, kPrefixData,
                                       kPrefixOffsets};
inline constexpr std::array kQGram = {kQGramNames, kQGramNameOffsets, kQGramQGrams,
                                      kQGramQGramOffsets, kQGramConfig};

}  // namespace tovrin::index_names
