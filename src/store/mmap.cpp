// SPDX-License-Identifier: MIT
// Finding a file by name without opening it for reading, and Mmap over it.
#include "store/mmap.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <utility>

#include "error.hpp"
#include "store/fs.hpp"

namespace tovrin {

int FoundFile::look_up(int dir_fd, const std::string& path, int flags, FoundFile& out) {
    if (path.find('\0') != std::string::npos)
        throw Error("file name contained an unexpected NUL byte");
    out.fd_.reset(::openat(dir_fd, path.c_str(), O_PATH | O_CLOEXEC | flags));
    if (!out.fd_ || ::fstat(out.fd_.get(), &out.st_) != 0) return errno;
    out.dir_fd_ = dir_fd;
    out.path_ = path;
    out.flags_ = flags;
    return 0;
}

FoundFile FoundFile::find(int dir_fd, const std::string& path, int flags) {
    FoundFile file;
    if (const int err = look_up(dir_fd, path, flags, file)) throw os_error(err);
    return file;
}

// Through /proc/self/fd no other file can take the found one's place. Without /proc the name is
// opened again and compared with what was found: a file put in its place between the two opens
// is refused, but its open has run by then (O_NONBLOCK at least keeps a FIFO from making us
// wait), and that alone the fallback cannot prevent.
fs::Fd FoundFile::open(int access) const {
    char proc[32];
    std::snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd_.get());
    fs::Fd fd(fs::open_unleased(AT_FDCWD, proc, access));
    if (fd || errno != ENOENT) return fd;
    fd.reset(fs::open_unleased(dir_fd_, path_.c_str(), access | flags_));
    struct stat st;
    if (!fd || ::fstat(fd.get(), &st) != 0) return fs::Fd();
    if (!fs::same_file(st, st_)) {
        errno = ENODEV;  // another file now: refused as one that cannot be mapped
        return fs::Fd();
    }
    return fd;
}

fs::Fd FoundFile::open(int access, fs::Patience& patience) const {
    for (;;) {
        fs::Fd fd = open(access);
        if (fd || errno != EWOULDBLOCK) return fd;
        if (!patience.wait()) throw fs::leased(path_);
    }
}

Mmap Mmap::open(const std::string& path, fs::Patience& patience) {
    return map_found(FoundFile::find(AT_FDCWD, path), patience);
}

Mmap Mmap::map_found(const FoundFile& file, fs::Patience& patience) {
    // What mapping a directory, a FIFO or a device gives, without running its open.
    if (!S_ISREG(file.status().st_mode)) throw os_error(ENODEV);
    const fs::Fd fd = file.open(O_RDONLY, patience);
    if (!fd) throw os_error(errno);
    const size_t size = static_cast<size_t>(file.status().st_size);
    // A zero-length map is not allowed; map one byte and report length 0.
    const size_t mapped = size == 0 ? 1 : size;
    void* base = ::mmap(nullptr, mapped, PROT_READ, MAP_SHARED, fd.get(), 0);
    if (base == MAP_FAILED) throw os_error(errno);
    Mmap m;
    m.base_ = base;
    m.mapped_ = mapped;
    m.data_ = static_cast<const char*>(base);
    m.size_ = size;
    return m;
}

Mmap::Mmap(Mmap&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      base_(std::exchange(other.base_, nullptr)),
      mapped_(std::exchange(other.mapped_, 0)) {}

Mmap& Mmap::operator=(Mmap&& other) noexcept {
    if (this != &other) {
        this->~Mmap();
        new (this) Mmap(std::move(other));
    }
    return *this;
}

Mmap::~Mmap() {
    if (base_ != nullptr) ::munmap(base_, mapped_);
}

std::string join_index_path(const std::string& dir, std::string_view name) {
    std::string path = dir;
    if (!path.empty() && path.back() != '/') path += '/';
    path += name;
    return path;
}

}  // namespace tovrin
