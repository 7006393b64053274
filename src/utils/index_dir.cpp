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
#include <cstdint>
#include <cstring>
#include <optional>

#include "utils/error.hpp"

namespace tovrin {

namespace {

constexpr std::string_view kMagic = "tovrin-journal-1";
constexpr size_t kMaxJournal = size_t{1} << 24;
constexpr const char* kDamaged =
    "damaged journal of an interrupted index build (.tovrin-journal): remove it and build the "
    "index again";

uint64_t fnv1a(std::string_view bytes) {
    uint64_t h = 0xcbf29ce484222325ULL;
    for (unsigned char c : bytes) h = (h ^ c) * 0x100000001b3ULL;
    return h;
}

void put_u32(std::string& out, uint32_t v) { out.append(reinterpret_cast<const char*>(&v), 4); }

std::string encode(const std::vector<PendingRename>& renames) {
    std::string out(kMagic);
    put_u32(out, static_cast<uint32_t>(renames.size()));
    for (const PendingRename& r : renames) {
        put_u32(out, static_cast<uint32_t>(r.pending.size()));
        out += r.pending;
        put_u32(out, static_cast<uint32_t>(r.target.size()));
        out += r.target;
    }
    const uint64_t sum = fnv1a(out);
    out.append(reinterpret_cast<const char*>(&sum), 8);
    return out;
}

std::optional<std::vector<PendingRename>> decode(std::string_view in) {
    if (in.size() < kMagic.size() + 4 + 8 || !in.starts_with(kMagic)) return std::nullopt;
    uint64_t sum;
    std::memcpy(&sum, in.data() + in.size() - 8, 8);
    in.remove_suffix(8);
    if (fnv1a(in) != sum) return std::nullopt;
    in.remove_prefix(kMagic.size());
    auto take_u32 = [&](uint32_t& v) {
        if (in.size() < 4) return false;
        std::memcpy(&v, in.data(), 4);
        in.remove_prefix(4);
        return true;
    };
    auto take_path = [&](std::string& s) {
        uint32_t n;
        if (!take_u32(n) || n == 0 || n > in.size()) return false;
        s.assign(in.substr(0, n));
        in.remove_prefix(n);
        return s.find('\0') == std::string::npos;
    };
    uint32_t count;
    if (!take_u32(count)) return std::nullopt;
    std::vector<PendingRename> renames;
    for (uint32_t i = 0; i < count; ++i) {
        PendingRename r;
        if (!take_path(r.pending) || !take_path(r.target)) return std::nullopt;
        renames.push_back(std::move(r));
    }
    if (!in.empty()) return std::nullopt;
    return renames;
}

// The journal's renames; absent when there is no journal. Throws Error for a damaged one.
std::optional<std::vector<PendingRename>> read_journal(int dir_fd) {
    const std::string name(fs::kJournalName);
    fs::Fd fd(::openat(dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd) {
        if (errno == ENOENT) return std::nullopt;
        throw os_error(errno);
    }
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) throw os_error(errno);
    if (!S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) > kMaxJournal)
        throw Error(kDamaged);
    std::string bytes(static_cast<size_t>(st.st_size), '\0');
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n =
            ::pread(fd.get(), bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw os_error(errno);
        if (n == 0) break;
        done += static_cast<size_t>(n);
    }
    auto renames = decode(std::string_view(bytes).substr(0, done));
    if (!renames) throw Error(kDamaged);
    return renames;
}

bool exists(int dir_fd, const std::string& path) {
    struct stat st;
    return ::fstatat(dir_fd, path.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

bool cannot_write(int err) { return err == EROFS || err == EACCES || err == EPERM; }

// Syncs each directory that the targets of `renames` lie in, once.
void sync_parents(int dir_fd, const std::vector<PendingRename>& renames) {
    std::vector<std::string> done;
    for (const PendingRename& r : renames) {
        std::string parent = fs::split(r.target).first;
        if (std::find(done.begin(), done.end(), parent) != done.end()) continue;
        const fs::Dir dir = fs::open_dir(dir_fd, parent);
        if (dir.fd) fs::sync_dir(dir.fd.get());
        done.push_back(std::move(parent));
    }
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

IndexDir IndexDir::for_load(const std::string& path) {
    IndexDir d;
    d.path_ = path;
    if (path.find('\0') != std::string::npos) return d;  // map() reports it
    d.dir_ = fs::open_dir(AT_FDCWD, path);
    if (!d.dir_.fd) return d;
    const int fd = d.fd();
    const std::string journal_name(fs::kJournalName);
    // Without a lock (a directory we cannot list, a file system without locks) a journal is
    // only read through, never acted on.
    const bool locked = d.dir_.lockable && fs::lock(fd, LOCK_SH);
    if (!exists(fd, journal_name)) return d;
    if (locked && fs::lock(fd, LOCK_EX)) {
        if (journal::recover(fd, d.waiting_) == journal::Recovery::kFinished) sweep_temporaries(fd);
        fs::lock(fd, LOCK_SH);
        return d;
    }
    if (auto renames = read_journal(fd))
        for (PendingRename& r : *renames)
            if (exists(fd, r.pending)) d.waiting_.push_back(std::move(r));
    return d;
}

Mmap IndexDir::map(std::string_view name) const {
    if (!dir_.fd) return Mmap::open(join_index_path(path_, name));
    std::string rel(name);
    if (!waiting_.empty()) {
        struct stat st;
        int err;
        const std::string resolved = fs::resolve(fd(), rel, st, err);
        for (const PendingRename& r : waiting_)
            if (r.target == resolved) rel = r.pending;
    }
    return Mmap::open_at(fd(), rel);
}

namespace journal {

void write(int dir_fd, const std::vector<PendingRename>& renames) {
    const std::string bytes = encode(renames);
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

Recovery recover(int dir_fd, std::vector<PendingRename>& waiting) {
    auto renames = read_journal(dir_fd);
    if (!renames) return Recovery::kNothing;
    for (size_t i = 0; i < renames->size(); ++i) {
        const PendingRename& r = (*renames)[i];
        if (::renameat(dir_fd, r.pending.c_str(), dir_fd, r.target.c_str()) == 0) continue;
        const int err = errno;
        // Renamed before the kill.
        if (err == ENOENT && !exists(dir_fd, r.pending)) continue;
        if (!cannot_write(err)) throw os_error(err);
        for (size_t j = i; j < renames->size(); ++j)
            if (exists(dir_fd, (*renames)[j].pending)) waiting.push_back((*renames)[j]);
        return Recovery::kReadOnly;
    }
    sync_parents(dir_fd, *renames);
    remove(dir_fd);
    return Recovery::kFinished;
}

}  // namespace journal

void sweep_temporaries(int dir_fd) {
    const int listing = ::dup(dir_fd);
    if (listing < 0) return;
    DIR* dir = ::fdopendir(listing);
    if (dir == nullptr) {
        ::close(listing);
        return;
    }
    while (const struct dirent* entry = ::readdir(dir)) {
        if (!fs::is_temp_name(entry->d_name)) continue;
        fs::Fd fd(::openat(dir_fd, entry->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        struct stat held, named;
        if (!fd || ::fstat(fd.get(), &held) != 0 || !S_ISREG(held.st_mode)) continue;
        // A live writer holds a shared lock on its file until it is done with it.
        if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) continue;
        if (::fstatat(dir_fd, entry->d_name, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
            named.st_dev == held.st_dev && named.st_ino == held.st_ino)
            ::unlinkat(dir_fd, entry->d_name, 0);
    }
    ::closedir(dir);
}

void tidy_directory(int dir_fd, bool lockable) {
    if (!lockable || ::flock(dir_fd, LOCK_EX | LOCK_NB) != 0) return;
    try {
        std::vector<PendingRename> waiting;
        if (journal::recover(dir_fd, waiting) != journal::Recovery::kReadOnly)
            sweep_temporaries(dir_fd);
    } catch (const Error&) {
        // Someone else's commit, damaged: the next load of that index reports it.
    }
    ::flock(dir_fd, LOCK_UN);
}

}  // namespace tovrin
