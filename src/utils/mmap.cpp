// SPDX-License-Identifier: MIT
// Finding a file by name without opening it for reading, and Mmap over it.
#include "utils/mmap.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <utility>

#include "utils/error.hpp"
#include "utils/fs.hpp"

namespace tovrin {

namespace {

// Opens for reading the very file found as `found_fd`. Through /proc/self/fd no other file can
// take its place. Without /proc the name is opened again and compared with what was found: a file
// put in its place between the two opens is refused, but its open has run by then (O_NONBLOCK at
// least keeps a FIFO from making us wait), and that alone the fallback cannot prevent.
fs::Fd open_for_reading(int found_fd, const struct stat& found, int dir_fd, const std::string& path,
                        int flags) {
    char proc[32];
    std::snprintf(proc, sizeof proc, "/proc/self/fd/%d", found_fd);
    fs::Fd fd(::open(proc, O_RDONLY | O_CLOEXEC));
    if (fd) return fd;
    if (errno != ENOENT) throw os_error(errno);
    fd.reset(::openat(dir_fd, path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | flags));
    if (!fd) throw os_error(errno);
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) throw os_error(errno);
    // Another file now: refused as one that cannot be mapped.
    if (!fs::same_file(st, found)) throw os_error(ENODEV);
    return fd;
}

}  // namespace

FoundFile FoundFile::find(int dir_fd, const std::string& path, int flags) {
    if (path.find('\0') != std::string::npos)
        throw Error("file name contained an unexpected NUL byte");
    FoundFile file;
    file.fd_ = ::openat(dir_fd, path.c_str(), O_PATH | O_CLOEXEC | flags);
    if (file.fd_ < 0) throw os_error(errno);
    if (::fstat(file.fd_, &file.st_) != 0) throw os_error(errno);
    file.dir_fd_ = dir_fd;
    file.path_ = path;
    file.flags_ = flags;
    return file;
}

FoundFile::FoundFile(FoundFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      st_(other.st_),
      dir_fd_(other.dir_fd_),
      path_(std::move(other.path_)),
      flags_(other.flags_) {}

FoundFile& FoundFile::operator=(FoundFile&& other) noexcept {
    if (this != &other) {
        this->~FoundFile();
        new (this) FoundFile(std::move(other));
    }
    return *this;
}

FoundFile::~FoundFile() {
    if (fd_ >= 0) ::close(fd_);
}

Mmap Mmap::open(const std::string& path) { return open_at(AT_FDCWD, path); }

Mmap Mmap::open_at(int dir_fd, const std::string& path) {
    return map_found(FoundFile::find(dir_fd, path));
}

Mmap Mmap::map_found(const FoundFile& file) {
    // What mapping a directory, a FIFO or a device gives, without running its open.
    if (!S_ISREG(file.st_.st_mode)) throw os_error(ENODEV);
    const fs::Fd fd = open_for_reading(file.fd_, file.st_, file.dir_fd_, file.path_, file.flags_);
    const size_t size = static_cast<size_t>(file.st_.st_size);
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
