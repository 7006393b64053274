// SPDX-License-Identifier: MIT
// Index directories: locks, the commit journal, recovery and the sweep of temporary files.
#include "utils/index_dir.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

#include "utils/error.hpp"
#include "utils/index_names.hpp"
#include "utils/load_checks.hpp"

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

// The journal's entries, and its owner in `owner`; absent when there is no journal. Anything but
// a readable regular file that decodes is damaged: a link, a directory, a FIFO.
std::optional<std::vector<journal::Entry>> read_journal(int dir_fd, uid_t& owner) {
    const std::string name(fs::kJournalName);
    fs::Fd fd(::openat(dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd) {
        if (errno == ENOENT) return std::nullopt;
        throw Error(kDamaged);
    }
    struct stat st;
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
        static_cast<uint64_t>(st.st_size) > kMaxJournal)
        throw Error(kDamaged);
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
};

// Checks that our own commit could have made `e`, in a journal that `owner` wrote: an index file
// name, leading (as the kernel follows links) to a regular file or to nothing, beside which the
// new file waits as a regular file under our temporary name with the recorded inode and size, or
// over which it has already been renamed. Throws the damaged-journal message otherwise.
Checked check(int dir_fd, const journal::Entry& e, uid_t owner) {
    const auto& names = index_names::kAll;
    if (std::find(names.begin(), names.end(), e.name) == names.end() ||
        !fs::is_temp_name(e.pending))
        throw Error(kDamaged);
    Checked c;
    try {
        c.target = fs::locate(dir_fd, e.name);
    } catch (const Error&) {
        throw Error(kDamaged);
    }
    if (c.target.exists && !S_ISREG(c.target.st.st_mode)) throw Error(kDamaged);
    struct stat st;
    if (::fstatat(c.target.dir.fd.get(), e.pending.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        // Ours are the journal writer's, or the owner's of the file they replace (a build
        // keeps the owner of what it replaces).
        const bool owned =
            st.st_uid == owner || (c.target.exists && st.st_uid == c.target.st.st_uid);
        if (!S_ISREG(st.st_mode) || st.st_ino != e.ino ||
            static_cast<uint64_t>(st.st_size) != e.size || !owned)
            throw Error(kDamaged);
        c.waiting = true;
        return c;
    }
    // Renamed before the kill, or gone: only the first finishes the commit.
    if (errno != ENOENT || !c.target.exists || c.target.st.st_ino != e.ino ||
        static_cast<uint64_t>(c.target.st.st_size) != e.size)
        throw Error(kDamaged);
    return c;
}

// Opens the lock file of `dir_fd` for reading and, where we may, writing. Empty where there is
// none (a directory no build of ours has committed into) or we may not read it.
fs::Fd open_lock(int dir_fd, bool& writable) {
    const std::string name(fs::kLockName);
    constexpr int kFlags = O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
    writable = true;
    fs::Fd fd(::openat(dir_fd, name.c_str(), O_RDWR | kFlags));
    if (!fd && cannot_write(errno)) {
        writable = false;
        fd.reset(::openat(dir_fd, name.c_str(), O_RDONLY | kFlags));
    }
    if (!fd) {
        if (errno == ENOENT || errno == EACCES) return fd;
        throw Error(kBadLock);
    }
    struct stat st;
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) throw Error(kBadLock);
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
    fd_.reset(::openat(dir_fd, name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC,
                       0666));
    if (!fd_) {
        if (errno == ELOOP || errno == EISDIR) throw Error(kBadLock);
        throw os_error(errno);
    }
    struct stat st;
    if (::fstat(fd_.get(), &st) != 0 || !S_ISREG(st.st_mode)) throw Error(kBadLock);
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
    if (locked && writable) {
        fs::lock_record(d.lock_.get(), F_UNLCK);
        fs::lock_record(d.lock_.get(), F_WRLCK);
        if (journal::recover(fd, true, true, d.waiting_) == journal::Recovery::kFinished &&
            d.dir_.listable)
            sweep_temporaries(fd);
        fs::lock_record(d.lock_.get(), F_RDLCK);
        return d;
    }
    journal::recover(fd, false, true, d.waiting_);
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
        fd.reset(::openat(dir_fd, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
        if (!fd && errno != EEXIST) throw os_error(errno);
    }
    try {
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

Recovery recover(int dir_fd, bool act, bool read_through, std::vector<Waiting>& waiting) {
    uid_t owner = 0;
    const auto entries = read_journal(dir_fd, owner);
    if (!entries) return Recovery::kNothing;
    // Every entry is checked before anything is acted on.
    std::vector<Checked> checked;
    for (const Entry& e : *entries) {
        for (const Entry& before : *entries) {
            if (&before == &e) break;
            if (before.name == e.name) throw Error(kDamaged);
        }
        checked.push_back(check(dir_fd, e, owner));
    }
    auto wait_from = [&](size_t i) {
        for (; i < entries->size(); ++i) {
            if (!checked[i].waiting) continue;
            const Entry& e = (*entries)[i];
            waiting.push_back({e.name, std::move(checked[i].target.dir.fd), e.pending, e.ino});
        }
    };
    if (!act) {
        wait_from(0);
        return Recovery::kReadOnly;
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
        return Recovery::kReadOnly;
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
    return Recovery::kFinished;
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
        fs::Fd fd(::openat(dir_fd, entry->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        struct stat held;
        if (!fd || ::fstat(fd.get(), &held) != 0 || !S_ISREG(held.st_mode)) continue;
        // A live writer holds a shared lock on its file until it is done with it.
        if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) continue;
        if (fs::names_file(dir_fd, entry->d_name, fd.get())) ::unlinkat(dir_fd, entry->d_name, 0);
    }
    ::closedir(dir);
}

}  // namespace tovrin
