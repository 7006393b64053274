// SPDX-License-Identifier: MIT
// Index directories: locks, the commit journal, recovery and the sweep of temporary files.
#include "store/index_dir.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

#include "error.hpp"
#include "store/index_names.hpp"
#include "store/load_checks.hpp"

namespace tovrin {

namespace {

constexpr std::string_view kMagic = "tovrin-journal-2";
constexpr size_t kMaxJournal = size_t{1} << 16;
constexpr const char* kDamaged =
    "damaged journal of an interrupted index build (.tovrin-journal): remove it and build the "
    "index again";
constexpr const char* kBadLock =
    "the index directory's lock file (.tovrin-lock) is not a regular file: remove it";

uint64_t fnv1a(std::string_view bytes) {
    uint64_t h = 0xcbf29ce484222325ULL;
    for (unsigned char c : bytes) h = (h ^ c) * 0x100000001b3ULL;
    return h;
}

void put_u32(std::string& out, uint32_t v) { out.append(reinterpret_cast<const char*>(&v), 4); }
void put_u64(std::string& out, uint64_t v) { out.append(reinterpret_cast<const char*>(&v), 8); }

std::string encode(const std::vector<journal::Entry>& entries) {
    std::string out(kMagic);
    put_u32(out, static_cast<uint32_t>(entries.size()));
    for (const journal::Entry& e : entries) {
        put_u32(out, static_cast<uint32_t>(e.name.size()));
        out += e.name;
        put_u32(out, static_cast<uint32_t>(e.pending.size()));
        out += e.pending;
        put_u64(out, e.ino);
        put_u64(out, e.size);
    }
    put_u64(out, fnv1a(out));
    return out;
}

std::optional<std::vector<journal::Entry>> decode(std::string_view in) {
    if (in.size() < kMagic.size() + 4 + 8 || !in.starts_with(kMagic)) return std::nullopt;
    uint64_t sum;
    std::memcpy(&sum, in.data() + in.size() - 8, 8);
    in.remove_suffix(8);
    if (fnv1a(in) != sum) return std::nullopt;
    in.remove_prefix(kMagic.size());
    auto take = [&](auto& v) {
        if (in.size() < sizeof v) return false;
        std::memcpy(&v, in.data(), sizeof v);
        in.remove_prefix(sizeof v);
        return true;
    };
    auto take_name = [&](std::string& s) {
        uint32_t n;
        if (!take(n) || n > in.size()) return false;
        s.assign(in.substr(0, n));
        in.remove_prefix(n);
        return true;
    };
    uint32_t count;
    if (!take(count)) return std::nullopt;
    std::vector<journal::Entry> entries;
    for (uint32_t i = 0; i < count; ++i) {
        journal::Entry e;
        if (!take_name(e.name) || !take_name(e.pending) || !take(e.ino) || !take(e.size))
            return std::nullopt;
        entries.push_back(std::move(e));
    }
    if (!in.empty()) return std::nullopt;
    return entries;
}

// The journal's entries, and its writer in `owner`; absent when there is no journal. Anything but
// a readable regular file that decodes is damaged: a link, a directory, a FIFO, and a file that
// someone besides its owner could have written (a second link, as a hard link of another user's
// writable file would be; a write bit for group or others).
std::optional<std::vector<journal::Entry>> read_journal(int dir_fd, uid_t& owner) {
    FoundFile file;
    const int err = FoundFile::look_up(dir_fd, std::string(fs::kJournalName), O_NOFOLLOW, file);
    if (err == ENOENT) return std::nullopt;
    const struct stat& st = file.status();
    if (err != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1 ||
        (st.st_mode & (S_IWGRP | S_IWOTH)) != 0 || static_cast<uint64_t>(st.st_size) > kMaxJournal)
        throw Error(kDamaged);
    const fs::Fd fd = file.open(O_RDONLY);
    if (!fd) throw Error(kDamaged);
    owner = st.st_uid;
    std::string bytes(static_cast<size_t>(st.st_size), '\0');
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n =
            ::pread(fd.get(), bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw Error(kDamaged);
        if (n == 0) break;
        done += static_cast<size_t>(n);
    }
    auto entries = decode(std::string_view(bytes).substr(0, done));
    if (!entries) throw Error(kDamaged);
    return entries;
}

bool exists(int dir_fd, std::string_view name) {
    struct stat st;
    return ::fstatat(dir_fd, std::string(name).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

bool cannot_write(int err) { return err == EROFS || err == EACCES || err == EPERM; }

// An entry checked against the directory as it is now.
struct Checked {
    fs::Location target;
    bool waiting = false;  // the new file is still under its temporary name
    struct stat file{};    // the new file's status, waiting or renamed
};

// Whether `user` belongs to `group`. A file that `user` owns in a directory without the set-group
// -id bit shows it: its group is its creator's or one its owner chose, and either takes
// membership. Otherwise the user database says.
bool member(uid_t user, gid_t group, const struct stat& owned, const struct stat& dir) {
    if ((dir.st_mode & S_ISGID) == 0 && owned.st_gid == group) return true;
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
    struct passwd pw, *found = nullptr;
    if (::getpwuid_r(user, &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr)
        return false;
    if (pw.pw_gid == group) return true;
    std::vector<gid_t> groups(64);
    int n = static_cast<int>(groups.size());
    while (::getgrouplist(pw.pw_name, pw.pw_gid, groups.data(), &n) < 0) {
        if (n <= static_cast<int>(groups.size())) return false;
        groups.resize(static_cast<size_t>(n));
    }
    return std::find(groups.begin(), groups.begin() + n, group) != groups.begin() + n;
}

// Whether `writer` (not root) could itself have renamed its file `owned` over `target` in the
// directory `dir`, by the kernel's rules: write and search permission there through the class
// of the directory's mode that applies to it, and in a sticky directory ownership of the file
// replaced or of the directory. Access control lists are not read, so a right that only one of
// them gives is not seen: such a journal is refused, never wrongly honoured.
bool could_rename(uid_t writer, const struct stat& owned, const struct stat& dir,
                  const fs::Location& target) {
    mode_t need = S_IWOTH | S_IXOTH;
    if (dir.st_uid == writer)
        need = S_IWUSR | S_IXUSR;
    else if (member(writer, dir.st_gid, owned, dir))
        need = S_IWGRP | S_IXGRP;
    if ((dir.st_mode & need) != need) return false;
    if ((dir.st_mode & S_ISVTX) == 0 || dir.st_uid == writer) return true;
    return !target.exists || target.st.st_uid == writer;
}

// Checks that `writer` could have made the entry `e` by a commit of ours: an index file name,
// leading (as the kernel follows links) to a regular file or to nothing, beside which the new file
// waits as the writer's regular file under our temporary name with the recorded inode and size,
// or over which it has already been renamed. Throws the damaged-journal message otherwise.
Checked check(int dir_fd, const journal::Entry& e, uid_t writer) {
    Checked c;
    try {
        c.target = fs::locate(dir_fd, e.name);
    } catch (const Error&) {
        throw Error(kDamaged);
    }
    if (c.target.exists && !S_ISREG(c.target.st.st_mode)) throw Error(kDamaged);
    auto owned = [&](const struct stat& st) { return writer == 0 || st.st_uid == writer; };
    if (::fstatat(c.target.dir.fd.get(), e.pending.c_str(), &c.file, AT_SYMLINK_NOFOLLOW) == 0) {
        if (!S_ISREG(c.file.st_mode) || c.file.st_ino != e.ino ||
            static_cast<uint64_t>(c.file.st_size) != e.size || !owned(c.file))
            throw Error(kDamaged);
        if (writer != 0 && writer != ::geteuid()) {
            // Our own renames the kernel judges when we make them; another's we only read
            // through, so we judge them here.
            struct stat dir;
            if (::fstat(c.target.dir.fd.get(), &dir) != 0 ||
                !could_rename(writer, c.file, dir, c.target))
                throw Error(kDamaged);
        }
        c.waiting = true;
        return c;
    }
    // Renamed before the kill, or gone: only the first finishes the commit.
    if (errno != ENOENT || !c.target.exists || c.target.st.st_ino != e.ino ||
        static_cast<uint64_t>(c.target.st.st_size) != e.size || !owned(c.target.st))
        throw Error(kDamaged);
    c.file = c.target.st;
    return c;
}

// Whether `entries` could come from one commit of ours: files of one index kind, each once, each
// with a waiting file of its own (recover() compares the files themselves).
bool one_commit(const std::vector<journal::Entry>& entries) {
    if (entries.empty()) return false;
    auto of = [&](const auto& kind) {
        return std::all_of(entries.begin(), entries.end(), [&](const journal::Entry& e) {
            return std::find(kind.begin(), kind.end(), e.name) != kind.end();
        });
    };
    if (!of(index_names::kPrefix) && !of(index_names::kQGram)) return false;
    for (size_t i = 0; i < entries.size(); ++i) {
        if (!fs::is_temp_name(entries[i].pending)) return false;
        for (size_t j = 0; j < i; ++j)
            if (entries[j].name == entries[i].name || entries[j].pending == entries[i].pending)
                return false;
    }
    return true;
}

// Opens the lock file of `dir_fd` for reading and, where we may, writing. Empty where there is
// none (a directory no build of ours has committed into) or we may not read it.
fs::Fd open_lock(int dir_fd, bool& writable) {
    FoundFile file;
    const int err = FoundFile::look_up(dir_fd, std::string(fs::kLockName), O_NOFOLLOW, file);
    if (err == ENOENT || err == EACCES) return fs::Fd();
    if (err != 0 || !S_ISREG(file.status().st_mode)) throw Error(kBadLock);
    writable = true;
    fs::Fd fd = file.open(O_RDWR);
    if (!fd && cannot_write(errno)) {
        writable = false;
        fd = file.open(O_RDONLY);
    }
    if (!fd && errno != EACCES && errno != ENOENT) throw Error(kBadLock);
    return fd;
}

}  // namespace

IndexDir IndexDir::for_build(const std::string& path) {
    if (path.find('\0') != std::string::npos)
        throw Error("file name contained an unexpected NUL byte");
    IndexDir d;
    d.path_ = path;
    d.dir_ = fs::open_dir(AT_FDCWD, path);
    if (!d.dir_.fd) throw os_error(d.dir_.err);
    return d;
}

CommitLock::CommitLock(int dir_fd) {
    const std::string name(fs::kLockName);
    // Created where missing; what is there is opened only if it is a regular file of its own.
    for (int attempt = 0; !fd_; ++attempt) {
        if (attempt == 8) throw os_error(EAGAIN);
        FoundFile file;
        const int err = FoundFile::look_up(dir_fd, name, O_NOFOLLOW, file);
        if (err == 0) {
            if (!S_ISREG(file.status().st_mode)) throw Error(kBadLock);
            fd_ = file.open(O_RDWR);
            if (!fd_) throw os_error(errno);
        } else if (err != ENOENT) {
            throw os_error(err);
        } else {
            fd_.reset(::openat(dir_fd, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
            if (!fd_ && errno != EEXIST) throw os_error(errno);
        }
    }
    held_ = fs::lock_record(fd_.get(), F_WRLCK);
}

CommitLock::~CommitLock() {
    if (held_) {
        try {
            fs::lock_record(fd_.get(), F_UNLCK);
        } catch (const Error&) {
            // Closing the descriptor releases it all the same.
        }
    }
}

IndexDir IndexDir::for_load(const std::string& path) {
    IndexDir d;
    d.path_ = path;
    if (path.find('\0') != std::string::npos) return d;  // map() reports it
    d.dir_ = fs::open_dir(AT_FDCWD, path);
    if (!d.dir_.fd) return d;
    const int fd = d.fd();
    bool writable = false;
    d.lock_ = open_lock(fd, writable);
    // Without a lock (no lock file, one we may not read, a file system without locks) a journal
    // is only read through, never acted on.
    const bool locked = d.lock_ && fs::lock_record(d.lock_.get(), F_RDLCK);
    if (!exists(fd, fs::kJournalName)) return d;
    // A journal is finished only where the exclusive lock can be had at once, for a reader's
    // shared lock must not make a load wait, and only if it is ours (recover() sees to that).
    // Everything else is read through.
    if (!locked || !writable || !fs::try_lock_record(d.lock_.get(), F_WRLCK)) {
        journal::recover(fd, false, true, d.waiting_);
        return d;
    }
    if (journal::recover(fd, true, true, d.waiting_).how == journal::Recovery::kFinished &&
        d.dir_.listable)
        sweep_temporaries(fd);
    fs::lock_record(d.lock_.get(), F_RDLCK);  // giving up the exclusive part never waits
    return d;
}

Mmap IndexDir::map(std::string_view name, uint64_t max_bytes) const {
    FoundFile file;
    const auto waiting = std::find_if(waiting_.begin(), waiting_.end(),
                                      [&](const journal::Waiting& w) { return w.name == name; });
    if (waiting != waiting_.end()) {
        // Only the very file the journal recorded, under its temporary name.
        try {
            file = FoundFile::find(waiting->dir.get(), waiting->pending, O_NOFOLLOW);
        } catch (const Error&) {
            throw Error(kDamaged);
        }
        if (!S_ISREG(file.status().st_mode) || file.status().st_ino != waiting->ino)
            throw Error(kDamaged);
    } else if (dir_.fd) {
        file = FoundFile::find(fd(), std::string(name));
    } else {
        // Reports why the directory could not be opened.
        file = FoundFile::find(AT_FDCWD, join_index_path(path_, name));
    }
    load_checks::require_regular(name, file.status());
    load_checks::require_size(name, file.status(), max_bytes);
    return Mmap::map_found(file);
}

namespace journal {

void write(int dir_fd, const std::vector<Entry>& entries) {
    const std::string bytes = encode(entries);
    std::string temp;
    fs::Fd fd;
    while (!fd) {
        temp = fs::temp_name();
        fd.reset(::openat(dir_fd, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
        if (!fd && errno != EEXIST) throw os_error(errno);
    }
    try {
        // Readers of other users read it through; nobody else may write it.
        if (::fchmod(fd.get(), 0644) != 0) throw os_error(errno);
        fs::write_all(fd.get(), bytes.data(), bytes.size());
        if (::fdatasync(fd.get()) != 0) throw os_error(errno);
        fd.reset();
        if (::renameat(dir_fd, temp.c_str(), dir_fd, std::string(fs::kJournalName).c_str()) != 0)
            throw os_error(errno);
    } catch (...) {
        ::unlinkat(dir_fd, temp.c_str(), 0);
        throw;
    }
    fs::sync_dir(dir_fd);
}

void remove(int dir_fd) {
    if (::unlinkat(dir_fd, std::string(fs::kJournalName).c_str(), 0) != 0 && errno != ENOENT)
        throw os_error(errno);
    fs::sync_dir(dir_fd);
}

Found recover(int dir_fd, bool act, bool read_through, std::vector<Waiting>& waiting) {
    Found found;
    const auto entries = read_journal(dir_fd, found.writer);
    if (!entries) return found;
    if (!one_commit(*entries)) throw Error(kDamaged);
    // Every entry is checked before anything is acted on.
    std::vector<Checked> checked;
    for (const Entry& e : *entries) {
        checked.push_back(check(dir_fd, e, found.writer));
        for (size_t i = 0; i + 1 < checked.size(); ++i)
            if (fs::same_file(checked[i].file, checked.back().file)) throw Error(kDamaged);
        found.names.push_back(e.name);
    }
    auto wait_from = [&](size_t i) {
        for (; i < entries->size(); ++i) {
            if (!checked[i].waiting) continue;
            const Entry& e = (*entries)[i];
            waiting.push_back({e.name, std::move(checked[i].target.dir.fd), e.pending, e.ino});
        }
    };
    const bool ours = found.writer == ::geteuid();
    if (!ours || !act) {
        wait_from(0);
        found.how = ours ? Recovery::kReadThrough : Recovery::kForeign;
        return found;
    }
    for (size_t i = 0; i < entries->size(); ++i) {
        if (!checked[i].waiting) continue;
        const Checked& c = checked[i];
        const int at = c.target.dir.fd.get();
        if (::renameat(at, (*entries)[i].pending.c_str(), at, c.target.name.c_str()) == 0) {
            checked[i].waiting = false;
            continue;
        }
        const int err = errno;
        if (!read_through || !cannot_write(err)) throw os_error(err);
        wait_from(i);
        found.how = Recovery::kReadThrough;
        return found;
    }
    // Each directory the files went into, synced once.
    std::vector<struct stat> synced;
    for (const Checked& c : checked) {
        struct stat dir;
        const bool known = ::fstat(c.target.dir.fd.get(), &dir) == 0;
        if (known && std::any_of(synced.begin(), synced.end(),
                                 [&](const struct stat& d) { return fs::same_file(d, dir); }))
            continue;
        fs::sync_dir(c.target.dir.fd.get());
        if (known) synced.push_back(dir);
    }
    try {
        remove(dir_fd);
    } catch (const Error&) {
        // Finished all the same: a later check of the journal finds every file renamed.
    }
    found.how = Recovery::kFinished;
    return found;
}

Error foreign(uid_t writer) {
    return Error("an interrupted index build of another user (uid " + std::to_string(writer) +
                 ") left its journal (.tovrin-journal), naming files this build does not "
                 "replace: that user's next load or build of the index finishes it");
}

}  // namespace journal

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
        const fs::Fd fd = file.open(O_RDONLY);
        if (!fd) continue;
        // A live writer holds a shared lock on its file until it is done with it.
        if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) continue;
        if (fs::names_file(dir_fd, entry->d_name, fd.get())) ::unlinkat(dir_fd, entry->d_name, 0);
    }
    ::closedir(dir);
}

}  // namespace tovrin
