// SPDX-License-Identifier: MIT
// POSIX helpers for writers and index directories.
#include "store/fs.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>

#include "error.hpp"
#include "store/mmap.hpp"

namespace tovrin::fs {

namespace {

constexpr const char* kLocked =
    "the index directory is locked by another process (.tovrin-lock stayed locked for 5 s)";
constexpr const char* kLeased = " is leased by another process (it stayed leased for 5 s)";
static_assert(kWaitSeconds == 5, "the messages above give the wait");

// fs.protected_symlinks; where it cannot be read, the protection is assumed on.
bool symlinks_protected() {
    std::FILE* f = std::fopen("/proc/sys/fs/protected_symlinks", "re");
    if (f == nullptr) return true;
    const int c = std::fgetc(f);
    std::fclose(f);
    return c != '0';
}

// Whether the kernel follows the link `path` (relative to `base`, whose status is `link`): under
// fs.protected_symlinks, not one in a sticky world-writable directory that belongs neither to us
// nor to the directory's owner.
bool may_follow(int base, const std::string& path, const struct ::stat& link) {
    if (!symlinks_protected() || link.st_uid == ::geteuid()) return true;
    const std::string parent = split(path).first;
    struct ::stat dir;
    if (::fstatat(base, parent.empty() ? "." : parent.c_str(), &dir, 0) != 0) return false;
    if ((dir.st_mode & (S_ISVTX | S_IWOTH)) != (S_ISVTX | S_IWOTH)) return true;
    return dir.st_uid == link.st_uid;
}

// Follows the symbolic links at the end of `path` by reading them, at most 40. Returns the path
// it ends at, relative to `base` unless a link held an absolute path; `err` is 0 with `st` filled
// when that file exists, else ENOENT, ELOOP, or EACCES for a link that `may_follow` refuses when
// `protect` is set.
std::string follow(int base, std::string path, struct ::stat& st, int& err, bool protect) {
    for (int hops = 0;; ++hops) {
        if (::fstatat(base, path.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            err = errno;
            return path;
        }
        if (!S_ISLNK(st.st_mode)) {
            err = 0;
            return path;
        }
        if (hops == 40) {
            err = ELOOP;
            return path;
        }
        if (protect && !may_follow(base, path, st)) {
            err = EACCES;
            return path;
        }
        std::string target(static_cast<size_t>(st.st_size) + 1, '\0');
        ssize_t n;
        while ((n = ::readlinkat(base, path.c_str(), target.data(), target.size())) >= 0 &&
               static_cast<size_t>(n) == target.size())
            target.resize(target.size() * 2);
        if (n <= 0) {
            err = n < 0 ? errno : ENOENT;
            return path;
        }
        target.resize(static_cast<size_t>(n));
        path = target[0] == '/' ? target : join_index_path(split(path).first, target);
    }
}

}  // namespace

void Fd::reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
}

Dir open_dir(int base, const std::string& path) {
    const char* p = path.empty() ? "." : path.c_str();
    Dir dir;
    int fd = ::openat(base, p, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        dir.fd.reset(fd);
        dir.listable = true;
        return dir;
    }
    // A directory we may write into or pass through but not list (mode -wx, --x) still serves.
    fd = ::openat(base, p, O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0)
        dir.fd.reset(fd);
    else
        dir.err = errno;
    return dir;
}

Location locate(int base, const std::string& path) {
    // A rename racing us can make the two lookups disagree; look again, a few times.
    for (int attempt = 0; attempt < 8; ++attempt) {
        // The kernel follows the links, and refuses those it protects.
        Fd probe(::openat(base, path.c_str(), O_PATH | O_CLOEXEC));
        const int probe_err = probe ? 0 : errno;
        if (probe_err != 0 && probe_err != ENOENT) throw os_error(probe_err);
        struct ::stat st{}, named;
        if (probe && ::fstat(probe.get(), &st) != 0) throw os_error(errno);
        std::string where = path;
        if (::fstatat(base, path.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISLNK(named.st_mode)) {
            // Read where the links lead; for a dangling one, follow only as the kernel would.
            struct ::stat end;
            int err;
            where = follow(base, path, end, err, !probe);
            if (probe ? err != 0 || !same_file(end, st) : err != ENOENT) {
                if (!probe && err != 0) throw os_error(err);
                continue;
            }
        }
        auto [dir_path, name] = split(where);
        Location loc;
        loc.dir = open_dir(base, dir_path);
        if (!loc.dir.fd) throw os_error(loc.dir.err);
        const bool found =
            ::fstatat(loc.dir.fd.get(), name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0;
        if (found != static_cast<bool>(probe) || (found && !same_file(named, st))) continue;
        loc.name = std::move(name);
        loc.exists = found;
        loc.st = st;
        loc.file = std::move(probe);
        return loc;
    }
    throw os_error(EAGAIN);
}

namespace {

enum class Attempt { kTaken, kHeld, kUnsupported };

Attempt try_lock(int fd, short type) {
    struct ::flock request{};
    request.l_type = type;
    request.l_whence = SEEK_SET;
    for (;;) {
        if (::fcntl(fd, F_OFD_SETLK, &request) == 0) return Attempt::kTaken;
        const int err = errno;
        if (err == EINTR) continue;
        // A kernel or file system without such locks.
        if (err == EINVAL || err == ENOLCK || err == EOPNOTSUPP) return Attempt::kUnsupported;
        if (err != EAGAIN && err != EACCES) throw os_error(err);
        return Attempt::kHeld;
    }
}

}  // namespace

bool Patience::wait() {
    if (left_ <= std::chrono::nanoseconds::zero()) return false;
    const auto nap = std::min<std::chrono::nanoseconds>(pause_, left_);
    struct timespec ts{static_cast<time_t>(nap.count() / 1000000000),
                       static_cast<long>(nap.count() % 1000000000)};
    // A signal (Ctrl-C) cuts the nap short: sleep the rest of it.
    while (::nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
    left_ -= nap;
    pause_ = std::min(pause_ * 2, std::chrono::microseconds(50000));
    return true;
}

bool lock_record(int fd, short type, Patience& patience) {
    for (;;) {
        const Attempt attempt = try_lock(fd, type);
        if (attempt != Attempt::kHeld) return attempt == Attempt::kTaken;
        if (!patience.wait()) throw Error(kLocked);
    }
}

bool try_lock_record(int fd, short type) { return try_lock(fd, type) == Attempt::kTaken; }

int identify(int dir_fd, const char* name, int flags, Identity& out) {
    struct ::statx sx;
    const unsigned want =
        STATX_TYPE | STATX_MODE | STATX_UID | STATX_INO | STATX_SIZE | STATX_BTIME;
    if (::statx(dir_fd, name, flags | AT_NO_AUTOMOUNT, want, &sx) != 0) return errno;
    out.dev = makedev(sx.stx_dev_major, sx.stx_dev_minor);
    out.ino = sx.stx_ino;
    out.size = sx.stx_size;
    out.uid = sx.stx_uid;
    out.mode = sx.stx_mode;
    out.born = (sx.stx_mask & STATX_BTIME) != 0;
    out.birth_sec = out.born ? sx.stx_btime.tv_sec : 0;
    out.birth_nsec = out.born ? sx.stx_btime.tv_nsec : 0;
    return 0;
}

namespace {

// Where the file system reports a birth time now, only the same birth time matches: an identity
// recorded without one is not this file's. Where it reports none, the device decides.
bool same_birth_or_device(const Identity& recorded, const Identity& now) {
    if (now.born)
        return recorded.born && recorded.birth_sec == now.birth_sec &&
               recorded.birth_nsec == now.birth_nsec;
    return recorded.dev == now.dev;
}

}  // namespace

bool same_folder(const Identity& recorded, const Identity& now) {
    return S_ISDIR(now.mode) && recorded.ino == now.ino && recorded.uid == now.uid &&
           same_birth_or_device(recorded, now);
}

bool same_file_in(const Identity& recorded, const Identity& now, uint64_t folder_dev) {
    return now.dev == folder_dev && recorded.ino == now.ino && recorded.uid == now.uid &&
           same_birth_or_device(recorded, now);
}

int rename_noreplace(int dir_fd, const char* from, const char* to) {
    if (::renameat2(dir_fd, from, dir_fd, to, RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS) return errno;
    // A file system without the flag: the name is looked at the moment before.
    struct ::stat st;
    if (::fstatat(dir_fd, to, &st, AT_SYMLINK_NOFOLLOW) == 0) return EEXIST;
    if (errno != ENOENT) return errno;
    return ::renameat(dir_fd, from, dir_fd, to) == 0 ? 0 : errno;
}

int rename_within(int dir_fd, const char* from, const char* to, bool replace) {
    if (!replace) return rename_noreplace(dir_fd, from, to);
    return ::renameat(dir_fd, from, dir_fd, to) == 0 ? 0 : errno;
}

int open_unleased(int base, const char* path, int flags) {
    // Where a lease is held, a non-blocking open fails at once instead of waiting out its break.
    // On a regular file the flag changes nothing once it is open.
    return ::openat(base, path, flags | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
}

Error leased(const std::string& path) { return Error(path + kLeased); }

bool names_file(int dir_fd, const std::string& name, int fd) {
    struct ::stat named, held;
    return ::fstatat(dir_fd, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
           ::fstat(fd, &held) == 0 && same_file(named, held);
}

void sync_dir(int fd) {
    if (::fsync(fd) == 0) return;
    // EBADF: opened as a path only; EINVAL/EROFS: a file system without syncs.
    if (errno == EBADF || errno == EINVAL || errno == EROFS) return;
    throw os_error(errno);
}

std::string temp_name() {
    static std::atomic<uint64_t> counter{0};
    uint64_t r = 0;
    if (::getrandom(&r, sizeof r, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof r)) {
        struct timespec ts;
        ::clock_gettime(CLOCK_MONOTONIC, &ts);
        r = static_cast<uint64_t>(ts.tv_nsec) ^ (static_cast<uint64_t>(::getpid()) << 32);
    }
    r ^= counter.fetch_add(1) * 0x9E3779B97F4A7C15ULL;
    static constexpr char kHex[] = "0123456789abcdef";
    std::string name = ".tovrin-";
    for (int shift = 60; shift >= 0; shift -= 4) name += kHex[(r >> shift) & 15];
    name += ".tmp";
    return name;
}

bool is_temp_name(std::string_view name) {
    constexpr std::string_view kHead = ".tovrin-", kTail = ".tmp";
    if (name.size() != kHead.size() + 16 + kTail.size()) return false;
    if (!name.starts_with(kHead) || !name.ends_with(kTail)) return false;
    for (char c : name.substr(kHead.size(), 16))
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

void write_all(int fd, const void* bytes, size_t n) {
    const char* p = static_cast<const char*>(bytes);
    while (n > 0) {
        const ssize_t w = ::write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            throw os_error(errno);
        }
        p += w;
        n -= static_cast<size_t>(w);
    }
}

std::pair<std::string, std::string> split(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return {"", path};
    // "/x" lies in "/"; "a//x" in "a".
    size_t end = slash;
    while (end > 0 && path[end - 1] == '/') --end;
    return {end == 0 ? "/" : path.substr(0, end), path.substr(slash + 1)};
}

}  // namespace tovrin::fs
