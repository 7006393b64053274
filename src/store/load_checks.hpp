// SPDX-License-Identifier: MIT
// What a load checks of a file before it reads it: its type, and its size against the files
// loaded before it, so that no file decides by its size alone what a load allocates.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <string_view>

namespace tovrin::load_checks {

// A file of at most this many bytes is never refused for its size.
inline constexpr uint64_t kAllowance = uint64_t{1} << 20;

// Throws Error for an index file `name` whose status `st` is not a regular file's: "{name} is not
// a regular file" for a device, FIFO or socket, and the system's description "No such device (os
// error 19)" for a directory, as mapping one gives.
void require_regular(std::string_view name, const struct ::stat& st);

// Throws Error "{name} is larger than the files loaded before it allow: files that do not belong
// together" when `st` is a regular file's of more than `max_bytes` bytes.
void require_size(std::string_view name, const struct ::stat& st, uint64_t max_bytes);

// The most bytes each copied file may hold, given the bytes of the files loaded before it: never
// less than kAllowance, and a trailing partial record always fits.
// index.offsets of a prefix index, after index.data.
uint64_t max_prefix_offsets(uint64_t index_data);
// index.id-to-index and index.lengths, after index.data and the data file.
uint64_t max_prefix_names(uint64_t index_data, uint64_t data_file);
// index.qgram-offsets, after index.qgrams.
uint64_t max_qgram_offsets(uint64_t qgrams);
// index.name-offsets, after index.names.
uint64_t max_name_offsets(uint64_t names);
// A mapping file, after its data file.
uint64_t max_mapping(uint64_t data_file);

}  // namespace tovrin::load_checks
