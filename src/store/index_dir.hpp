// SPDX-License-Identifier: MIT
// The directory of an index, whose files are read and replaced as one set.
//
// A build writes every file anonymously, then commits them under an exclusive lock on the
// directory's lock file: each file gets a temporary name, a journal listing the renames is
// synced, the files are renamed over their targets and the journal is removed. A load holds a
// shared lock while it opens the files, so it never sees half a commit; one that finds a journal
// that its own user's killed build left finishes that commit first, everyone else reads the new
// files where they wait. So a kill or power loss at any instant leaves the complete old set or
// the complete new set.
//
// What a directory holds is input like any file: a journal is honoured only where every rename
// it records still stands as its build left it and its writer could have made each one
// (journal.hpp), and nothing else there is renamed, removed or mapped in place of an index file.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"
#include "store/fs.hpp"
#include "store/journal.hpp"
#include "store/mmap.hpp"

namespace tovrin {

class IndexDir {
public:
    // For a build: opens the directory `path` ("" is the working directory). Throws Error with
    // the system's description when it cannot be reached (ENOENT for a missing one).
    static IndexDir for_build(const std::string& path);

    // For a load: waits (boundedly) for a commit in progress and holds a shared lock until
    // destroyed. A commit that a killed build of ours left is finished first where the exclusive
    // lock can be had at once; otherwise, and for another user's commit, it is read through:
    // map() then opens the new files where they wait. Throws Error for a journal refused or a
    // lock held too long; a missing directory is reported by map().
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
    uid_t writer_ = 0;                       // who wrote them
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
