// SPDX-License-Identifier: MIT
// The directory of an index, whose files are read and replaced as one set.
//
// A build writes every file anonymously, then commits them under an exclusive lock on the
// directory's lock file: each file gets a temporary name, a journal listing the renames is
// synced, the files are renamed over their targets and the journal is removed. A load holds a
// shared lock while it opens the files, so it never sees half a commit; one that finds a journal
// left by a killed build finishes that commit first. So a kill or power loss at any instant
// leaves the complete old set or the complete new set.
//
// What a directory holds is input like any file: a journal is acted on only where every entry is
// one our own commit of an index in this directory could have made, and nothing else there is
// renamed, removed or mapped in place of an index file.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "utils/fs.hpp"
#include "utils/mmap.hpp"

namespace tovrin {

namespace journal {

// One file of a commit: the index file `name`, whose new bytes wait under the temporary name
// `pending` in the directory that `name` leads to, as the file with inode `ino` and `size` bytes.
struct Entry {
    std::string name;
    std::string pending;
    uint64_t ino = 0;
    uint64_t size = 0;
};

// A file of an interrupted commit that still waits under its temporary name.
struct Waiting {
    std::string name;
    fs::Fd dir;  // the directory it waits in
    std::string pending;
    uint64_t ino = 0;
};

// Records `entries` in the journal of directory `dir_fd`, synced before it returns.
void write(int dir_fd, const std::vector<Entry>& entries);

// Removes the journal of `dir_fd` and syncs the directory.
void remove(int dir_fd);

enum class Recovery { kNothing, kFinished, kReadOnly };

// Checks the journal of `dir_fd`, if there is one, and finishes the commit it records; the caller
// holds the directory's exclusive lock. Every entry must name an index file whose target, as the
// kernel resolves it now, lies beside a regular file of ours under the temporary name (or has
// become that file): otherwise throws Error (the damaged-journal message) and acts on nothing.
// Where a rename is refused for want of permission and `read_through` is set, returns kReadOnly
// with `waiting` listing the files still waiting, and the journal stays; otherwise that refusal is
// thrown. A journal that cannot be removed once its commit is finished stays for a later build.
// With `act` unset nothing is renamed: the checked entries still waiting are listed.
Recovery recover(int dir_fd, bool act, bool read_through, std::vector<Waiting>& waiting);

}  // namespace journal

class IndexDir {
public:
    // For a build: opens the directory `path` ("" is the working directory). Throws Error with
    // the system's description when it cannot be reached (ENOENT for a missing one).
    static IndexDir for_build(const std::string& path);

    // For a load: waits (boundedly) for a commit in progress and holds a shared lock until
    // destroyed. A commit left by a killed build is finished first or, where that cannot be done,
    // read through: map() then opens the new files where they wait. Throws Error for a damaged
    // journal or a lock held too long; a missing directory is reported by map().
    static IndexDir for_load(const std::string& path);

    // Maps the index file `name`, which is found without being opened for reading and refused
    // unless it is a regular file of at most `max_bytes` bytes (load_checks). Throws Error naming
    // it for a device, FIFO or socket or for its size, and otherwise as Mmap::open does.
    Mmap map(std::string_view name, uint64_t max_bytes = UINT64_MAX) const;

    // The directory's descriptor, for files created and renamed relative to it.
    int fd() const { return dir_.fd.get(); }
    bool listable() const { return dir_.listable; }

private:
    std::string path_;
    fs::Dir dir_;
    fs::Fd lock_;                            // the lock file, held shared
    std::vector<journal::Waiting> waiting_;  // read through in place of their targets
};

// The exclusive lock that a commit into an index directory holds, on its lock file (created where
// missing), released when destroyed. Waits boundedly, as fs::lock_record does; throws Error with
// the system's description when the lock file cannot be opened for writing.
class CommitLock {
public:
    explicit CommitLock(int dir_fd);
    CommitLock(const CommitLock&) = delete;
    CommitLock& operator=(const CommitLock&) = delete;
    ~CommitLock();

    // False on a file system without record locks.
    bool held() const { return held_; }

private:
    fs::Fd fd_;
    bool held_ = false;
};

// Removes the temporary files of ours in `dir_fd` that no live process holds: those of builds
// that were killed. The caller holds the directory's exclusive lock and has recovered its journal.
void sweep_temporaries(int dir_fd);

}  // namespace tovrin
