// SPDX-License-Identifier: MIT
// Buffered writers for index and mapping files, put in place all together or not at all.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "store/fs.hpp"
#include "store/journal.hpp"

namespace tovrin {

class IndexDir;

// Writes one file through an 8 KiB buffer. A regular target (or one still to be created) gets its
// bytes in a new file in the target's directory that no name refers to until the commit renames it
// over the target, so a reader that has the old file mapped is never disturbed and a failed or
// killed build leaves the old file as it was. The target otherwise behaves as if it were created
// or truncated: a symbolic link stays a link and the file it leads to is replaced (where the
// kernel would follow the link), an existing file keeps its owner, group, permission bits and
// access ACL where we may set them (a group we cannot keep loses its bits, and so does a file
// whose ACL cannot be read; the file is private until it is written, and gets its bits after the
// last write, so set-id bits survive), a new one
// gets what any new file gets (0666 less the umask, or the folder's default ACL), and a target
// that is neither a regular file nor a directory (a device, a FIFO) is written in place, opened
// without waiting for a reader.
class FileWriter {
public:
    // `path` is relative to `base`, a directory descriptor or AT_FDCWD. Throws Error with the
    // system's description when the file could not be created or truncated: a missing directory
    // (ENOENT), a directory or a path ending in "/" (EISDIR), a file we may not write or a link
    // the kernel would not follow (EACCES), a FIFO that nobody reads (ENXIO).
    FileWriter(int base, const std::string& path);
    explicit FileWriter(const std::string& path);
    // The file `name` of an index directory, recorded under that name in a commit's journal.
    FileWriter(const IndexDir& dir, std::string_view name);
    FileWriter(const FileWriter&) = delete;
    FileWriter& operator=(const FileWriter&) = delete;
    ~FileWriter();

    void write(const void* bytes, size_t n);
    void write(std::string_view s) { write(s.data(), s.size()); }
    // `n` copies of `byte`.
    void write_repeated(char byte, uint64_t n);
    void put_u16(uint16_t v) { write(&v, sizeof v); }
    void put_u32(uint32_t v) { write(&v, sizeof v); }
    void put_u64(uint64_t v) { write(&v, sizeof v); }

    // Writes out the buffer, gives a replacement the old file's access and syncs the file; throws
    // Error when any of it fails.
    void finish();

private:
    friend void commit_files(const IndexDir& dir, std::initializer_list<FileWriter*> writers);
    friend void commit_file(FileWriter& writer);

    enum class Mode { kAnonymous, kNamed, kInPlace };

    void drain();
    void write_through(const char* p, size_t n);
    void link_pending();
    void rename_into_place();
    // What the journal records of this file, taken under the commit's lock.
    journal::Entry journal_entry();

    Mode mode_ = Mode::kAnonymous;
    fs::Fd fd_;
    fs::Dir dir_;              // the directory the target lies in
    std::string target_name_;  // the target's name there, symbolic links followed
    std::string index_name_;   // the index file this is, for the journal
    std::string pending_name_;
    bool keep_pending_ = false;  // a journal refers to the pending name
    bool replaces_ = true;       // unset: the rename may replace no file (the journal says none)
    bool replacing_ = false;     // the target existed: its access is kept
    mode_t final_mode_ = 0;
    int acl_state_ = 0;  // 0: `acl_` is the old file's access ACL; else none, or unknown
    std::string acl_;
    bool placed_ = false;
    bool finished_ = false;
    dev_t dir_dev_ = 0;
    ino_t dir_ino_ = 0;
    std::vector<char> buf_;
    size_t used_ = 0;
    uint64_t written_ = 0;  // bytes handed to the file
    uint64_t started_ = 0;  // of which writeback has been started
};

namespace detail {
// Makes new writers use named temporary files, as on a file system without O_TMPFILE (tests).
extern bool force_named_temporaries;
}  // namespace detail

// Finishes every writer, in the order given, then puts all their files in place at once, under the
// exclusive lock of `dir` (waited for boundedly, as fs::lock_record does): after a kill or power
// loss at any instant, the next load of `dir` finds all old files or all new ones. When a finish
// fails nothing is replaced. A commit that a killed build of ours left is finished first; one of
// another user's is superseded where our files include every file it names, and thrown
// (journal::foreign) otherwise; a damaged journal is thrown and nothing is replaced. Temporaries
// of killed builds are swept from `dir`.
void commit_files(const IndexDir& dir, std::initializer_list<FileWriter*> writers);

// The same for a single file, which one rename puts in place; it takes no lock and sweeps nothing.
void commit_file(FileWriter& writer);

}  // namespace tovrin
