// SPDX-License-Identifier: MIT
// The directory of an index, whose files are read and replaced as one set.
//
// A build writes every file anonymously, then commits them under an exclusive lock on the
// directory: each file gets a temporary name, a journal listing the renames is synced, the files
// are renamed over their targets and the journal is removed. A load holds a shared lock while it
// opens the files, so it never sees half a commit; one that finds a journal left by a killed
// build finishes that commit first. So a kill or power loss at any instant leaves the complete
// old set or the complete new set.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "utils/fs.hpp"
#include "utils/mmap.hpp"

namespace tovrin {

// One file of a commit: the temporary name its new bytes wait under and the name they replace,
// both relative to the index directory.
struct PendingRename {
    std::string pending;
    std::string target;
};

class IndexDir {
public:
    // For a build: opens the directory `path` ("" is the working directory). Throws Error with
    // the system's description when it cannot be reached (ENOENT for a missing one).
    static IndexDir for_build(const std::string& path);

    // For a load: waits for a commit in progress and holds a shared lock until destroyed. A
    // commit left by a killed build is finished first or, where the directory cannot be written,
    // read through: map() then opens the new files where they wait. Throws Error only for a
    // journal it cannot read; a missing directory is reported by map().
    static IndexDir for_load(const std::string& path);

    // Maps the index file `name`; throws as Mmap::open does.
    Mmap map(std::string_view name) const;

    // The directory's descriptor, for files created and renamed relative to it.
    int fd() const { return dir_.fd.get(); }
    bool lockable() const { return dir_.lockable; }

private:
    std::string path_;
    fs::Dir dir_;
    std::vector<PendingRename> waiting_;  // read through in place of their targets
};

namespace journal {

// Records `renames` in the journal of directory `dir_fd`, synced before it returns.
void write(int dir_fd, const std::vector<PendingRename>& renames);

// Removes the journal of `dir_fd` and syncs the directory.
void remove(int dir_fd);

enum class Recovery { kNothing, kFinished, kReadOnly };

// Finishes the commit that the journal of `dir_fd` records, if there is one; the caller holds the
// directory's exclusive lock. kReadOnly: the directory cannot be written, the journal stays, and
// `waiting` lists the renames still to be made. Throws Error for a journal that cannot be read.
Recovery recover(int dir_fd, std::vector<PendingRename>& waiting);

}  // namespace journal

// Removes the temporary files of ours in `dir_fd` that no live process holds: those of builds
// that were killed. The caller holds the directory's exclusive lock and has recovered its journal.
void sweep_temporaries(int dir_fd);

// For a directory the caller holds no lock on: takes its lock if it is free at once, finishes a
// journal found there and sweeps its temporaries; otherwise leaves it alone.
void tidy_directory(int dir_fd, bool lockable);

}  // namespace tovrin
