// SPDX-License-Identifier: MIT
// Opening a data file: one pass for UTF-8 validity, one for row starts.
#include "data/index_data.hpp"

#include <cstring>

#include "error.hpp"
#include "text/utf8.hpp"

namespace tovrin {

namespace {

const char* find_newline(const char* from, const char* end) {
    return static_cast<const char*>(std::memchr(from, '\n', static_cast<size_t>(end - from)));
}

}  // namespace

IndexData IndexData::open(const std::string& path) {
    fs::Patience patience;
    return open(path, patience);
}

IndexData IndexData::open(const std::string& path, fs::Patience& patience) {
    auto inner = std::make_shared<Inner>();
    inner->mmap = Mmap::open(path, patience);
    const char* base = inner->mmap.data();
    size_t len = inner->mmap.size();

    // The trailing run of "\n" belongs to no line.
    size_t t = len;
    while (t > 0 && base[t - 1] == '\n') --t;
    const char* end = base + t;
    const char* header_end = t == 0 ? nullptr : find_newline(base, end);
    if (header_end != nullptr) {
        const char* first = header_end + 1;
        std::string_view rows(first, static_cast<size_t>(end - first));
        const uint64_t first_offset = static_cast<uint64_t>(first - base);
        auto& offsets = inner->offsets;
        offsets.reserve(rows.size() / 96 + 1);
        offsets.push_back(first_offset);
        // Rows joined by "\n" are valid exactly when every row is, since "\n" never occurs inside
        // a multi-byte sequence; only on failure is the offending row located for the message.
        if (!utf8::scan_rows(rows, first_offset, offsets)) {
            if (auto err = utf8::validate(rows)) {
                const char* row_start = first + err->valid_up_to;
                while (row_start > first && row_start[-1] != '\n') --row_start;
                const char* row_end = find_newline(row_start, end);
                if (row_end == nullptr) row_end = end;
                auto row_err = utf8::validate(
                    std::string_view(row_start, static_cast<size_t>(row_end - row_start)));
                TOVRIN_CHECK(row_err.has_value(), "utf-8 validation disagrees with itself");
                throw Error("found invalid utf8: " + row_err->message());
            }
            // The fast scan stopped early on text the exact validator accepts: count plainly.
            offsets.assign(1, first_offset);
            for (const char* p = first; (p = find_newline(p, end)) != nullptr; ++p)
                offsets.push_back(static_cast<uint64_t>(p + 1 - base));
        }
        // Keep the array at 8 bytes a row, whatever the guess above.
        if (offsets.capacity() - offsets.size() > offsets.size() / 8) offsets.shrink_to_fit();
    }
    return IndexData(std::move(inner));
}

std::string_view IndexData::row_unchecked(uint64_t r) const {
    const char* base = inner_->mmap.data();
    size_t size = inner_->mmap.size();
    size_t start = inner_->offsets[r];
    const void* nl = std::memchr(base + start, '\n', size - start);
    size_t stop = nl ? static_cast<size_t>(static_cast<const char*>(nl) - base) : size;
    return {base + start, stop - start};
}

std::optional<std::string_view> field(std::string_view row, uint64_t column) {
    size_t start = 0;
    for (uint64_t c = 0; c < column; ++c) {
        size_t tab = row.find('\t', start);
        if (tab == std::string_view::npos) return std::nullopt;
        start = tab + 1;
    }
    size_t tab = row.find('\t', start);
    return row.substr(start, tab == std::string_view::npos ? std::string_view::npos : tab - start);
}

}  // namespace tovrin
