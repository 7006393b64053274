// SPDX-License-Identifier: MIT
// The directory of an index, whose files are read and replaced as one set.
//
// A build writes every file anonymously, then commits them under an exclusive lock on the
// directory's lock file: each file gets a temporary name, a journal listing the renames is
// synced, the files are renamed over their targets and the journal is removed. A load holds a
// shared lock while it opens the files, so it never sees half a commit; one that finds a journal
// that its own user's killed build left finishes that commit first, everyone else reads the new
// files where they wait. A load that cannot take the lock (it may not open the lock file, or the
// file system has no locks) compares the journal and where every index name leads before and
// after it opens the files, and starts over where anything changed. So a kill or power loss at
// any instant leaves the complete old set or the complete new set, and no load takes a mix.
//
// What a directory holds is input like any file: a journal is honoured only as the very file its
// build wrote, where every rename it records still stands as its build left it and its writer
// could have made each one (journal.hpp), and nothing else there is renamed, removed or mapped in
// place of an index file.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "error.hpp"
#include "store/fs.hpp"
#include "store/index_names.hpp"
#include "store/journal.hpp"
#include "store/mmap.hpp"

namespace tovrin {

class IndexDir {
public:
    // For a build: opens the directory `path` ("" is the working directory). Throws Error with
    // the system's description when it cannot be reached (ENOENT for a missing one). The commit
    // waits on other processes (the lock, leases) while `patience` lasts, which must outlive it.
    static IndexDir for_build(const std::string& path, fs::Patience& patience);

    // Loads the index in the directory `path`: calls `read` with the directory opened for a load
    // and returns what it returns. The load waits (boundedly) for a commit in progress and holds
    // a shared lock while `read` runs. A commit that a killed build of ours left is finished
    // first where the exclusive lock can be had at once; otherwise, and for another user's
    // commit, it is read through: map() then opens the new files where they wait. Where the lock
    // cannot be had, `read` runs again until nothing changed under it, or a refusal it met was
    // not made by files changing under it; files that keep changing while `patience` lasts throw
    // Error saying the index was being rebuilt. Throws Error for a journal refused or a lock held
    // too long; a missing directory is reported by map().
    template <typename Read>
    static auto load(const std::string& path, fs::Patience& patience, Read&& read);

    // Maps the index file `name`, which is found without being opened for reading and refused
    // unless it is a regular file of at most `max_bytes` bytes (load_checks). Throws Error naming
    // it for a device, FIFO or socket or for its size, and otherwise as Mmap::open does.
    Mmap map(std::string_view name, uint64_t max_bytes = UINT64_MAX) const;

    // The directory's descriptor, for files created and renamed relative to it.
    int fd() const { return dir_.fd.get(); }
    bool listable() const { return dir_.listable; }
    fs::Patience& patience() const { return *patience_; }

private:
    // What a load without the lock compares before and after it reads: the journal, and the
    // file that each name a journal may list leads to (or the error that finding it gives).
    struct Seen {
        int err = 0;
        fs::Identity file;
    };
    using Snapshot = std::array<Seen, 1 + index_names::kPrefix.size() + index_names::kQGram.size()>;

    static IndexDir open_for_load(const std::string& path, fs::Patience& patience);
    void recover_for_load();
    Snapshot snapshot() const;
    // Whether what `read` saw can be trusted: the load holds the lock, or the snapshot is as it
    // was before.
    bool unchanged() const;
    // Waits before a load starts over; throws once `patience` is gone.
    static void start_over(fs::Patience& patience);

    std::string path_;
    fs::Dir dir_;
    fs::Fd lock_;  // the lock file, held shared where `locked_`
    bool locked_ = false;
    bool writable_ = false;                  // `lock_` is open for writing
    std::optional<Snapshot> before_;         // taken where the lock could not be had
    std::vector<journal::Waiting> waiting_;  // read through in place of their targets
    uid_t writer_ = 0;                       // who wrote them
    fs::Patience* patience_ = nullptr;
};

template <typename Read>
auto IndexDir::load(const std::string& path, fs::Patience& patience, Read&& read) {
    for (;;) {
        IndexDir dir = open_for_load(path, patience);
        try {
            dir.recover_for_load();
            auto result = read(std::as_const(dir));
            if (dir.unchanged()) return result;
        } catch (const Error&) {
            if (dir.unchanged()) throw;
        } catch (const Panic&) {
            if (dir.unchanged()) throw;
        }
        start_over(patience);
    }
}

// The exclusive lock that a commit into an index directory holds, on its lock file (created where
// missing), released when destroyed. Waits while `patience` lasts, as fs::lock_record does, and
// for a lease on the lock file as FoundFile::open does; throws Error with the system's
// description when the lock file cannot be opened for writing. A lock file of ours is made
// readable by all who may reach the directory, whatever the umask, so that every reader of the
// index can take the shared lock.
class CommitLock {
public:
    CommitLock(int dir_fd, fs::Patience& patience);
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
// that were killed. One that another process holds a lease on counts as held and stays. The
// caller holds the directory's exclusive lock and has recovered its journal.
void sweep_temporaries(int dir_fd);

}  // namespace tovrin
