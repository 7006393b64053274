// SPDX-License-Identifier: MIT
// POSIX helpers for writers and index directories.
#include "utils/fs.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>

#include "utils/error.hpp"
#include "utils/mmap.hpp"

namespace tovrin::fs {

// Closes the descriptor it holds, if any, before taking `fd`; with no argument it only closes and
// leaves the object empty.
void Fd::reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
}

Dir open_dir(int base, const std::string& path) {
    const char* p = path.empty() ? "." : path.c_str();
    Dir dir;
    // A descriptor opened for reading is what flock, directory listing and fsync need, so only
    // this first attempt marks the directory lockable.
    int fd = ::openat(base, p, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        dir.fd.reset(fd);
        dir.lockable = true;
        return dir;
    }
    // A directory we may write into but not list (mode -wx) still takes new files.
    fd = ::openat(base, p, O_PATH | O_DIRECTORY | O_CLOEXEC);
    // A path-only descriptor leaves `lockable` false; when this second attempt also fails, its
    // errno is the one reported in `err`.
    if (fd >= 0)
        dir.fd.reset(fd);
    else
        dir.err = errno;
    return dir;
}

bool lock(int fd, int operation) {
    // Interrupted by a signal, the lock is simply requested again; any other failure returns false
    // with errno left as flock set it.
    while (::flock(fd, operation) != 0)
        if (errno != EINTR) return false;
    return true;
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
    // A short read from getrandom falls back to the monotonic clock's nanoseconds mixed with the
    // process id in the upper half.
    if (::getrandom(&r, sizeof r, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof r)) {
        struct timespec ts;
        ::clock_gettime(CLOCK_MONOTONIC, &ts);
        r = static_cast<uint64_t>(ts.tv_nsec) ^ (static_cast<uint64_t>(::getpid()) << 32);
    }
    // The per-process counter makes successive calls in one process differ even when the other
    // bits repeat.
    r ^= counter.fetch_add(1) * 0x9E3779B97F4A7C15ULL;
    static constexpr char kHex[] = "0123456789abcdef";
    std::string name = ".tovrin-";
    // Shifts 60, 56, … 0 give 16 nibbles, most significant first.
    for (int shift = 60; shift >= 0; shift -= 4) name += kHex[(r >> shift) & 15];
    name += ".tmp";
    return name;
}

bool is_temp_name(std::string_view name) {
    constexpr std::string_view kHead = ".tovrin-", kTail = ".tmp";
    // The length must be 8 + 16 + 4 = 28.
    if (name.size() != kHead.size() + 16 + kTail.size()) return false;
    if (!name.starts_with(kHead) || !name.ends_with(kTail)) return false;
    for (char c : name.substr(kHead.size(), 16))
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

std::string resolve(int base, std::string path, struct ::stat& st, int& err) {
    for (int hops = 0;; ++hops) {
        if (::fstatat(base, path.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            err = errno;
            return path;
        }
        if (!S_ISLNK(st.st_mode)) {
            err = 0;
            return path;
        }
        // Hops 0 through 39 may each follow a link; a link still found at the 41st lookup gives
        // ELOOP.
        if (hops == 40) {
            err = ELOOP;
            return path;
        }
        // One byte more than the recorded size: a result that fills the buffer may be cut short,
        // so it is doubled and read again.
        std::string target(static_cast<size_t>(st.st_size) + 1, '\0');
        ssize_t n;
        while ((n = ::readlinkat(base, path.c_str(), target.data(), target.size())) >= 0 &&
               static_cast<size_t>(n) == target.size())
            target.resize(target.size() * 2);
        // An empty link target is reported as ENOENT.
        if (n <= 0) {
            err = n < 0 ? errno : ENOENT;
            return path;
        }
        target.resize(static_cast<size_t>(n));
        // A relative target is taken from the link's own directory, so "a/link" pointing to "b"
        // continues at "a" joined with "b".
        path = target[0] == '/' ? target : join_index_path(split(path).first, target);
    }
}

void write_all(int fd, const void* bytes, size_t n) {
    const char* p = static_cast<const char*>(bytes);
    while (n > 0) {
        const ssize_t w = ::write(fd, p, n);
        if (w < 0) {
            // write may write fewer bytes than asked; the loop advances past what was written and
            // repeats.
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
    // A trailing slash gives an empty last component: "a/" splits into "a" and "".
    return {end == 0 ? "/" : path.substr(0, end), path.substr(slash + 1)};
}

}  // namespace tovrin::fs
