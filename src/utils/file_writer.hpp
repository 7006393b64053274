// SPDX-License-Identifier: MIT
// Buffered writers for index and mapping files that replace their targets only when a whole build
// has succeeded.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace tovrin {

// Writes one file through an 8 KiB buffer into a temporary file beside its target. Nothing reaches
// the target's name until commit_files() renames it into place, so a reader that has the old file
// mapped is never disturbed and a failed build leaves the old file as it was. Destroying a writer
// that was not committed closes and removes its temporary file.
class FileWriter {
public:
    // Creates the temporary file (permission bits 0666 less the umask). Throws Error with the
    // system's description when it cannot be created, e.g. when the directory does not exist.
    explicit FileWriter(std::string target);
    FileWriter(const FileWriter&) = delete;
    FileWriter& operator=(const FileWriter&) = delete;
    ~FileWriter();

    void write(const void* bytes, size_t n);
    void write(std::string_view s) { write(s.data(), s.size()); }
    void put_u16(uint16_t v) { write(&v, sizeof v); }
    void put_u32(uint32_t v) { write(&v, sizeof v); }
    void put_u64(uint64_t v) { write(&v, sizeof v); }

    // Writes out the buffer and closes the temporary file; throws Error when either fails.
    void finish();

    const std::string& target() const { return target_; }
    const std::string& temp_path() const { return temp_; }

private:
    friend void commit_files(std::initializer_list<FileWriter*> writers);
    void drain();

    std::string target_;
    std::string temp_;
    int fd_ = -1;
    bool committed_ = false;
    std::vector<char> buf_;
    size_t used_ = 0;
};

// Finishes every writer, in the order given, then renames each temporary file onto its target.
// When a finish fails, nothing is renamed and every temporary file is removed by its destructor.
void commit_files(std::initializer_list<FileWriter*> writers);

}  // namespace tovrin
