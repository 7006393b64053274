// SPDX-License-Identifier: MIT
// Index directories: locks, loads that read an interrupted commit through, and the sweep of
// temporary files.
#include "store/index_dir.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "error.hpp"
#include "store/load_checks.hpp"

namespace tovrin {

namespace {

constexpr const char* kBadLock =
    "the index directory's lock file (.tovrin-lock) is not a regular file: remove it";

bool exists(int dir_fd, std::string_view name) {
    struct stat st;
    return ::fstatat(dir_fd, std::string(name).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

bool cannot_write(int err) { return err == EROFS || err == EACCES || err == EPERM; }

constexpr const char* kRebuilt =
    "the index was being rebuilt while it was loaded (its files kept changing for 5 s): load it "
    "again";
static_assert(fs::kWaitSeconds == 5, "the message above gives the wait");

// Opens the lock file of `dir_fd` for reading and, where we may, writing. Empty where there is
// none (a directory no build of ours has committed into), we may not read it, or another process
// holds a lease on it: such a load goes without the lock.
fs::Fd open_lock(int dir_fd, bool& writable) {
    FoundFile file;
    const int err = FoundFile::look_up(dir_fd, std::string(fs::kLockName), O_NOFOLLOW, file);
    if (err == ENOENT || err == EACCES) return fs::Fd();
    if (err != 0 || !S_ISREG(file.status().st_mode)) throw Error(kBadLock);
    writable = true;
    fs::Fd fd = file.open(O_RDWR);
    if (!fd && (cannot_write(errno) || errno == EWOULDBLOCK)) {
        writable = false;
        fd = file.open(O_RDONLY);
    }
    if (!fd && errno != EACCES && errno != ENOENT && errno != EWOULDBLOCK) throw Error(kBadLock);
    return fd;
}

// Every reader of the index may take the shared lock: a lock file of ours gets read permission
// for all who may reach the directory, whatever the umask (and whatever it had before).
void let_readers_lock(int fd) {
    struct stat st;
    if (::fstat(fd, &st) == 0 && st.st_uid == ::geteuid() && (st.st_mode & 0444) != 0444)
        (void)::fchmod(fd, (st.st_mode & 07777) | 0444);
}

}  // namespace

IndexDir IndexDir::for_build(const std::string& path, fs::Patience& patience) {
    if (path.find('\0') != std::string::npos)
        throw Error("file name contained an unexpected NUL byte");
    IndexDir d;
    d.path_ = path;
    d.patience_ = &patience;
    d.dir_ = fs::open_dir(AT_FDCWD, path);
    if (!d.dir_.fd) throw os_error(d.dir_.err);
    return d;
}

CommitLock::CommitLock(int dir_fd, fs::Patience& patience) {
    const std::string name(fs::kLockName);
    // Created where missing; what is there is opened only if it is a regular file of its own.
    for (int attempt = 0; !fd_; ++attempt) {
        if (attempt == 8) throw os_error(EAGAIN);
        FoundFile file;
        const int err = FoundFile::look_up(dir_fd, name, O_NOFOLLOW, file);
        if (err == 0) {
            if (!S_ISREG(file.status().st_mode)) throw Error(kBadLock);
            fd_ = file.open(O_RDWR, patience);
            if (!fd_) throw os_error(errno);
        } else if (err != ENOENT) {
            throw os_error(err);
        } else {
            fd_.reset(::openat(dir_fd, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
            if (!fd_ && errno != EEXIST) throw os_error(errno);
        }
    }
    let_readers_lock(fd_.get());
    held_ = fs::lock_record(fd_.get(), F_WRLCK, patience);
}

CommitLock::~CommitLock() {
    if (held_) {
        try {
            fs::Patience patience;  // releasing never waits
            fs::lock_record(fd_.get(), F_UNLCK, patience);
        } catch (const Error&) {
            // Closing the descriptor releases it all the same.
        }
    }
}

IndexDir IndexDir::open_for_load(const std::string& path, fs::Patience& patience) {
    IndexDir d;
    d.path_ = path;
    d.patience_ = &patience;
    if (path.find('\0') != std::string::npos) return d;  // map() reports it
    d.dir_ = fs::open_dir(AT_FDCWD, path);
    if (!d.dir_.fd) return d;
    d.lock_ = open_lock(d.fd(), d.writable_);
    d.locked_ = d.lock_ && fs::lock_record(d.lock_.get(), F_RDLCK, patience);
    // Without the lock, what the load reads is checked against this once it has read it.
    if (!d.locked_) d.before_ = d.snapshot();
    return d;
}

void IndexDir::recover_for_load() {
    if (!dir_.fd) return;
    const int fd = this->fd();
    if (!exists(fd, fs::kJournalName)) return;
    // A journal is finished only where the exclusive lock can be had at once, for a reader's
    // shared lock must not make a load wait, and only if it is ours (recover() sees to that).
    // Everything else is read through.
    if (!locked_ || !writable_ || !fs::try_lock_record(lock_.get(), F_WRLCK)) {
        writer_ = journal::recover(fd, false, true, waiting_, *patience_).writer;
        return;
    }
    const journal::Found found = journal::recover(fd, true, true, waiting_, *patience_);
    writer_ = found.writer;
    if (found.how == journal::Recovery::kFinished && dir_.listable) sweep_temporaries(fd);
    fs::lock_record(lock_.get(), F_RDLCK, *patience_);  // giving up the exclusive part never waits
}

IndexDir::Snapshot IndexDir::snapshot() const {
    Snapshot out;
    const int at = fd();
    size_t i = 0;
    out[i].err =
        fs::identify(at, std::string(fs::kJournalName).c_str(), AT_SYMLINK_NOFOLLOW, out[i].file);
    auto look = [&](std::string_view name) {
        ++i;
        out[i].err = fs::identify(at, std::string(name).c_str(), 0, out[i].file);
    };
    for (const std::string_view name : index_names::kPrefix) look(name);
    for (const std::string_view name : index_names::kQGram) look(name);
    return out;
}

bool IndexDir::unchanged() const {
    if (locked_ || !before_) return true;
    const Snapshot now = snapshot();
    // A commit renames new files (new inodes) over the old ones and keeps its journal until all
    // are in place: any rename while the load read shows here.
    for (size_t i = 0; i < now.size(); ++i) {
        const Seen& a = (*before_)[i];
        const Seen& b = now[i];
        if (a.err != b.err) return false;
        if (a.err == 0 &&
            (a.file.dev != b.file.dev || a.file.ino != b.file.ino || a.file.born != b.file.born ||
             a.file.birth_sec != b.file.birth_sec || a.file.birth_nsec != b.file.birth_nsec))
            return false;
    }
    return true;
}

void IndexDir::start_over(fs::Patience& patience) {
    if (!patience.wait()) throw Error(kRebuilt);
}

Mmap IndexDir::map(std::string_view name, uint64_t max_bytes) const {
    FoundFile file;
    const auto waiting = std::find_if(waiting_.begin(), waiting_.end(),
                                      [&](const journal::Waiting& w) { return w.name == name; });
    if (waiting != waiting_.end()) {
        // Only the very file the journal recorded, in the folder recover() checked.
        fs::Identity now;
        const int err = FoundFile::look_up(waiting->dir.get(), waiting->file, O_NOFOLLOW, file);
        if (err != 0 || !S_ISREG(file.status().st_mode) || fs::identify(file.fd(), now) != 0 ||
            !fs::same_file_in(waiting->identity, now, waiting->dir_dev))
            throw journal::changed(writer_);
    } else if (dir_.fd) {
        file = FoundFile::find(fd(), std::string(name));
    } else {
        // Reports why the directory could not be opened.
        file = FoundFile::find(AT_FDCWD, join_index_path(path_, name));
    }
    load_checks::require_regular(name, file.status());
    load_checks::require_size(name, file.status(), max_bytes);
    return Mmap::map_found(file, *patience_);
}

void sweep_temporaries(int dir_fd) {
    const int listing = ::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listing < 0) return;
    DIR* dir = ::fdopendir(listing);
    if (dir == nullptr) {
        ::close(listing);
        return;
    }
    while (const struct dirent* entry = ::readdir(dir)) {
        if (!fs::is_temp_name(entry->d_name)) continue;
        FoundFile file;
        if (FoundFile::look_up(dir_fd, entry->d_name, O_NOFOLLOW, file) != 0 ||
            !S_ISREG(file.status().st_mode))
            continue;
        // Never waits: a file another process holds a lease on is in use.
        const fs::Fd fd = file.open(O_RDONLY);
        if (!fd) continue;
        // A live writer holds a shared lock on its file until it is done with it.
        if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) continue;
        if (fs::names_file(dir_fd, entry->d_name, fd.get())) ::unlinkat(dir_fd, entry->d_name, 0);
    }
    ::closedir(dir);
}

}  // namespace tovrin
