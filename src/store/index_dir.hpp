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
// What a directory holds is input like any file: a journal is honoured only where its writer
// could have made every rename it records, and nothing else there is renamed, removed or mapped
// in place of an index file.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"
#include "store/fs.hpp"
#include "store/mmap.hpp"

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

// Records `entries` in the journal of directory `dir_fd`, synced before it returns. The journal
// gets mode 0644 whatever the umask: one that others may write counts as nobody's.
void write(int dir_fd, const std::vector<Entry>& entries);

// Removes the journal of `dir_fd` and syncs the directory.
void remove(int dir_fd);

enum class Recovery { kNothing, kFinished, kReadThrough, kForeign };

// What recover() found and did.
struct Found {
    Recovery how = Recovery::kNothing;
    uid_t writer = 0;                // who wrote the journal
    std::vector<std::string> names;  // the index files it names
};

// Checks the journal of `dir_fd`, if there is one, and finishes the commit it records where `act`
// is set and the journal is ours; the caller then holds the directory's exclusive lock.
//
// A journal is its owner's only where nobody else could have written it (one link, no write bit
// for group or others), and it is honoured only where its writer could have made every rename it
// records, as the kernel would judge it: each entry names an index file of one build (no name,
// waiting file or inode twice), whose target, as the kernel resolves it for us now, is a regular
// file or nothing, beside which the writer's regular file waits under our temporary name with the
// recorded inode and size (or has become it), in a directory the writer may write, and, where
// that directory is sticky, replacing a file the writer owns or in a directory it owns. Root's
// journals may hold anyone's files: root's builds keep the owner of what they replace. Otherwise
// throws Error (the damaged-journal message) and acts on nothing.
//
// Nothing is renamed for another user's journal (kForeign) or with `act` unset (kReadThrough):
// `waiting` then lists the files still waiting, to be read in place of their targets. Where a
// rename is refused for want of permission and `read_through` is set, returns kReadThrough with
// the files still waiting, and the journal stays; otherwise that refusal is thrown. A journal that
// cannot be removed once its commit is finished stays for a later build.
Found recover(int dir_fd, bool act, bool read_through, std::vector<Waiting>& waiting);

// The error of a build that finds another user's journal naming files it does not replace.
Error foreign(uid_t writer);

}  // namespace journal

class IndexDir {
public:
    // For a build: opens the directory `path` ("" is the working directory). Throws Error with
    // the system's description when it cannot be reached (ENOENT for a missing one).
    static IndexDir for_build(const std::string& path);

    // For a load: waits (boundedly) for a commit in progress and holds a shared lock until
    // destroyed. A commit that a killed build of ours left is finished first where the exclusive
    // lock can be had at once; otherwise, and for another user's commit, it is read through:
    // map() then opens the new files where they wait. Throws Error for a damaged journal or a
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
