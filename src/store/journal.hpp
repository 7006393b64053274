// SPDX-License-Identifier: MIT
// The commit journal of an index directory: its format, writing it, checking it against the
// folders it names and finishing or reading through the commit it records.
//
// A journal binds each rename of a commit to where and what its build wrote: the folder the
// index name led to, the name it led to there, the new file waiting under a temporary name and
// the file it replaces, each by identity (inode, owner, birth time, device). It records its own
// file and its index directory the same way, so it is honoured only as the very file its build
// wrote there, only where every entry still stands as the build left it, and only where its
// writer could have made every rename itself, as the kernel would judge it.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "error.hpp"
#include "store/fs.hpp"

namespace tovrin::journal {

// One file of a commit: the index file `name` led, as the build resolved it, to `target` in the
// folder `folder`, where its new bytes wait under the temporary name `pending` as the file
// `waiting` (size included), to replace the file `replaced` (`replaces` unset: no file was there).
struct Entry {
    std::string name;
    fs::Identity folder;
    std::string target;
    std::string pending;
    fs::Identity waiting;
    bool replaces = false;
    fs::Identity replaced;
};

// A file of an interrupted commit to be read where it is: `file` in the checked folder `dir`
// (its temporary name, or the target once renamed), which must still be `identity`.
struct Waiting {
    std::string name;  // the index file it stands for
    fs::Fd dir;
    uint64_t dir_dev = 0;
    std::string file;
    fs::Identity identity;
};

// Records `entries` in the journal of directory `dir_fd`, with the identity of the journal's own
// file (taken before its bytes are written) and of the directory, synced before it returns. The
// journal gets mode 0644 whatever the umask: one that others may write counts as nobody's.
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
// for group or others), and it is one only as the file that records itself and `dir_fd`. It must
// record one commit of ours: index files of one kind, each once, each with a waiting file of its
// own under our temporary name, owned by the writer, or for root's by root or by the owner of the
// file it replaces (root's builds keep that owner). Then every entry must still
// stand as the build left it: the index name leads, as the kernel follows links for us now, to
// the recorded name in the recorded folder, where either the waiting file and the replaced file
// (or no file) are the recorded ones, or the rename was made and the name is the waiting file.
// For another user's journal, that user must also be allowed the rename in that folder (write
// and search, and in a sticky folder ownership of the file replaced or of the folder). Otherwise
// throws Error, the damaged-journal message or the one for a folder that changed since the build
// (naming the writer where it is another user), and acts on nothing.
//
// Nothing is renamed for another user's journal (kForeign) or with `act` unset (kReadThrough):
// `waiting` then lists every file of the commit, to be read in place of its index file. Where a
// rename is refused for want of permission and `read_through` is set, returns kReadThrough with
// that list, and the journal stays; otherwise that refusal is thrown. Each rename is made within
// the checked folder's descriptor right after the entry is checked again, and one onto a name
// that held no file never replaces a file put there since. A journal that cannot be removed once
// its commit is finished stays for a later build. A lease on the journal is waited out while
// `patience` lasts, then fs::leased() is thrown.
Found recover(int dir_fd, bool act, bool read_through, std::vector<Waiting>& waiting,
              fs::Patience& patience);

// The error of a build that finds another user's journal naming files it does not replace.
Error foreign(uid_t writer);

// The error of a file of an interrupted commit, written by `writer`, that is no longer the one
// its journal recorded.
Error changed(uid_t writer);

}  // namespace tovrin::journal
