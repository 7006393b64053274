// SPDX-License-Identifier: MIT
// The type and size checks of loads, and the bounds that the formats put on copied files.
#include "store/load_checks.hpp"

#include <cerrno>
#include <limits>
#include <string>

#include "error.hpp"

namespace tovrin::load_checks {

namespace {

constexpr std::string_view kNotRegular = " is not a regular file";
constexpr std::string_view kTooLarge =
    " is larger than the files loaded before it allow: files that do not belong together";

constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

// The bytes of `records` records of `record` bytes after a header of `header` bytes, and of a
// partial record after them (loads ignore it), saturated. Never less than the allowance, so small
// hand-made or mismatched sets keep loading: what a file within it costs is bounded all the same.
uint64_t limit(uint64_t records, uint64_t record, uint64_t header = 0) {
    uint64_t bytes;
    if (__builtin_mul_overflow(records, record, &bytes) ||
        __builtin_add_overflow(bytes, header + record - 1, &bytes))
        return kMax;
    return bytes > kAllowance ? bytes : kAllowance;
}

uint64_t add(uint64_t a, uint64_t b) { return a > kMax - b ? kMax : a + b; }

}  // namespace

void require_regular(std::string_view name, const struct ::stat& st) {
    if (S_ISREG(st.st_mode)) return;
    if (S_ISDIR(st.st_mode)) throw os_error(ENODEV);
    throw Error(std::string(name) + std::string(kNotRegular));
}

void require_size(std::string_view name, const struct ::stat& st, uint64_t max_bytes) {
    // Only a regular file's size counts: a directory's says nothing of what a load would copy.
    if (S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) > max_bytes)
        throw Error(std::string(name) + std::string(kTooLarge));
}

// Every keyword's entry in index.data holds its word and at least one 4-byte name id.
uint64_t max_prefix_offsets(uint64_t index_data) { return limit(index_data, 16); }

// A name with a word has at least one id in index.data. A row's names without one are its field 0
// and its synonyms cut at ";;;", no more than the bytes of the row (two tabs before synonyms, three
// per cut) and the newline before it.
uint64_t max_prefix_names(uint64_t index_data, uint64_t data_file) {
    return limit(add(index_data / 4, add(data_file, 1)), 4);
}

// Every q-gram's entry in index.qgrams holds at least one posting.
uint64_t max_qgram_offsets(uint64_t qgrams) { return limit(qgrams, 16); }

// Every name in index.names is non-empty.
uint64_t max_name_offsets(uint64_t names) { return limit(names, 16); }

// Every row of the data file follows a newline of its own (the header's, or the row's before).
uint64_t max_mapping(uint64_t data_file) { return limit(add(data_file, 1), 8, 8); }

}  // namespace tovrin::load_checks
